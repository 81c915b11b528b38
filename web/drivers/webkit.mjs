// WebKitGTK's MiniBrowser, driven through Debian's WebKitWebDriver with selenium-webdriver's
// W3C client, on an X server of its own (Xvfb): the engine of Safari and of every browser on
// an iPhone. Its page offers the calls of a puppeteer page that the page's tests make, so one
// case runs unchanged in the three engines. What WebDriver cannot do is left out, and a case
// asks for it before using it: scripts before the page loads, the browser's own reports of
// requests, console errors and file choosers.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import webdriver from 'selenium-webdriver';

const { Builder, By, Key } = webdriver;

// Debian installs MiniBrowser in the library folder of its architecture.
export function miniBrowserPath() {
  for (const triplet of readdirSync('/usr/lib')) {
    const path = join('/usr/lib', triplet, 'webkit2gtk-4.1', 'MiniBrowser');
    if (existsSync(path)) return path;
  }
  return null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// An X server on the first free display, which it names on the descriptor it is given.
async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'],
                     { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (data) => {
      text += data;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { xvfb, display };
}

// The driver answers once it listens.
async function waitForDriver(port, driverProcess) {
  for (const started = Date.now(); Date.now() - started < 30000;) {
    if (driverProcess.exitCode !== null) break;
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if (response.ok) return;
    } catch {}
    await sleep(100);
  }
  throw new Error('WebKitWebDriver did not start');
}

// A fresh profile in `profile`: MiniBrowser's settings, caches and downloads live under it;
// GLib takes the downloads folder from the profile's user-dirs.dirs. With `dark`, MiniBrowser
// asks GTK for its dark theme, which the pages' prefers-color-scheme follows.
export async function launchWebKit(profile, downloads, { dark = false } = {}) {
  const binary = miniBrowserPath();
  if (!binary) throw new Error('MiniBrowser is not installed (Debian package libwebkit2gtk-4.1-0)');
  const config = join(profile, 'config');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads || profile}"\n`);
  const { xvfb, display } = await startDisplay();
  const port = await freePort();
  const environment = {
    ...process.env, DISPLAY: display, HOME: profile, XDG_CONFIG_HOME: config,
    XDG_CACHE_HOME: join(profile, 'cache'), XDG_DATA_HOME: join(profile, 'data'),
  };
  // A process group of its own: the browser's processes end with the driver.
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
                              { env: environment, stdio: 'ignore', detached: true });
  const endDriver = () => {
    try {
      process.kill(-driverProcess.pid, 'SIGKILL');
    } catch {}  // gone already
  };
  let driver = null;
  try {
    await waitForDriver(port, driverProcess);
    driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
      browserName: 'MiniBrowser',
      'webkitgtk:browserOptions': {
        binary, args: ['--automation', ...(dark ? ['--dark-mode'] : [])],
      },
    }).build();
    // Scripts may wait for the page: the players' metadata, a track's read.
    await driver.manage().setTimeouts({ script: 10 * 60 * 1000 });
  } catch (error) {
    endDriver();
    xvfb.kill();
    throw error;
  }
  const version = (await driver.getCapabilities()).get('browserVersion');
  const ended = (child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });
  // Once the browser and the X server have gone, nothing writes into the profile any more.
  const close = async () => {
    await driver.quit().catch(() => {});
    endDriver();
    xvfb.kill();
    await Promise.all([ended(driverProcess), ended(xvfb)]);
  };
  return { browser: { version, newPage: async () => pageOf(driver) }, close };
}

// ---- The page ------------------------------------------------------------------------------

// A function of the test's, with its arguments, run in the page; its result awaited there.
// The function's text becomes part of the script WebDriver runs: the page's policy admits no
// eval, so nothing is compiled inside the page.
function scriptOf(fn) {
  const body = typeof fn === 'function' ? `(${fn.toString()})` : `(() => { ${fn} })`;
  return `const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    Promise.resolve().then(() => ${body}.apply(null, args)).then(
      (value) => done({ value: value === undefined ? null : value }),
      (error) => done({ error: String((error && error.stack) || error) }));`;
}

async function run(driver, fn, args) {
  const result = await driver.executeAsyncScript(scriptOf(fn), ...args);
  if (result && 'error' in result) throw new Error(`in the page: ${result.error}`);
  return result ? result.value : null;
}

const kKeys = { Tab: Key.TAB, Enter: Key.ENTER, ArrowDown: Key.ARROW_DOWN, ArrowUp: Key.ARROW_UP,
                ' ': Key.SPACE, Shift: Key.SHIFT };

function elementHandle(driver, element) {
  return {
    element,
    // Gives the file input a file from disk, as a player's choice would.
    uploadFile: (path) => element.sendKeys(path),
  };
}

// Unwraps element handles among the arguments into the elements WebDriver passes to a script.
const unwrap = (args) => args.map((arg) => (arg && arg.element ? arg.element : arg));

function pageOf(driver) {
  const evaluate = (fn, ...args) => run(driver, fn, unwrap(args));
  const waitUntil = async (what, test, timeout = 30000) => {
    for (const started = Date.now(); ;) {
      if (await test()) return;
      if (Date.now() - started > timeout) {
        throw new Error(`Waiting for ${what} failed: ${timeout}ms exceeded`);
      }
      await sleep(100);
    }
  };
  return {
    engine: 'webkit',
    goto: (url) => driver.get(url),
    evaluate,
    evaluateHandle: async (fn, ...args) => elementHandle(driver, await evaluate(fn, ...args)),
    $eval: (selector, fn, ...args) => run(driver,
      `const [selector, ...rest] = args; const element = document.querySelector(selector);
       if (!element) throw new Error('no element matches ' + selector);
       return (${fn.toString()})(element, ...rest);`, [selector, ...unwrap(args)]),
    $$eval: (selector, fn, ...args) => run(driver,
      `const [selector, ...rest] = args;
       return (${fn.toString()})([...document.querySelectorAll(selector)], ...rest);`,
      [selector, ...unwrap(args)]),
    $: async (selector) => {
      const [element] = await driver.findElements(By.css(selector));
      return element ? elementHandle(driver, element) : null;
    },
    $$: async (selector) => (await driver.findElements(By.css(selector)))
      .map((element) => elementHandle(driver, element)),
    click: async (selector) => (await driver.findElement(By.css(selector))).click(),
    // As puppeteer's: the option chosen, then input and change, as a player's choice fires them.
    select: (selector, value) => evaluate((s, v) => {
      const element = document.querySelector(s);
      element.value = v;
      element.dispatchEvent(new Event('input', { bubbles: true }));
      element.dispatchEvent(new Event('change', { bubbles: true }));
      return [element.value];
    }, selector, value),
    waitForSelector: (selector, options = {}) => waitUntil(`selector ${selector}`,
      () => evaluate((s) => document.querySelector(s) !== null, selector), options.timeout),
    waitForFunction: (fn, options = {}, ...args) => waitUntil('function',
      () => evaluate(fn, ...args), options.timeout),
    // The viewport given as the window's inner size: the window's frame is added to it.
    // MiniBrowser's window is no narrower than its toolbar (447 px seen), which a narrower
    // viewport then gets; its downloads bar takes its height out of the viewport's.
    setViewport: async ({ width, height }) => {
      const window = driver.manage().window();
      for (let i = 0; i < 3; i++) {
        const inner = await evaluate(() => [innerWidth, innerHeight]);
        if (inner[0] === width && inner[1] === height) return;
        const outer = await window.getRect();
        await window.setRect({ width: outer.width + width - inner[0],
                               height: outer.height + height - inner[1] });
      }
    },
    // A key held down stays down across actions until it is let up, as with puppeteer's.
    keyboard: {
      press: (key) => driver.actions().sendKeys(kKeys[key] ?? key).perform(),
      down: (key) => driver.actions().keyDown(kKeys[key] ?? key).perform(),
      up: (key) => driver.actions().keyUp(kKeys[key] ?? key).perform(),
    },
    close: () => {},
  };
}
