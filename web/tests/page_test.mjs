// One case of the web page (cases.mjs) in one engine, opened from file:// or served on
// 127.0.0.1:
//   node web/tests/page_test.mjs ENGINE ORIGIN CASE
//   ENGINE chromium | firefox | webkit   ORIGIN file | http   CASE a name in cases.mjs
// The environment names the page and what it is compared with (tests/CMakeLists.txt):
// GR_PAGE, GR_MUSIC_FILE, GR_EXPECTED (the console tool's files and output per format),
// GR_TOOL, GR_PROBE (the extraction run without the gate), GR_REFERENCE_DIGEST, and the
// license files' places: GR_SOURCE_DIR, GR_LIBRARY_SOURCES, GR_EMSCRIPTEN_ROOT. A page built
// for another digest skips the cases that need the reference file accepted (status 77).
// Any request from the page other than for the page itself fails the case: puppeteer reports
// every request the browser makes; of WebKit, driven through WebDriver, the page's own record
// of what it loaded and every request its policy refused are read instead.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from '../drivers/browser.mjs';
import { kCases, kEngines, kOrigins } from './cases.mjs';
import { env, kPageTimeoutMs } from './common.mjs';
import { watchRuns } from './driving.mjs';
import { toolOutput } from './files.mjs';
import { instrumentedPageText, instrumentPage } from './instrument.mjs';
import {
  forgetPageReports, kProbe, pageReports, trapServer, watchPageReports,
} from './policy.mjs';

const [engine, origin, caseName] = process.argv.slice(2);
const kase = kCases.find(({ name }) => name === caseName);
if (!kEngines.includes(engine) || !kOrigins.includes(origin) || !kase) {
  console.error(`usage: node web/tests/page_test.mjs ${kEngines.join('|')} ` +
                `${kOrigins.join('|')} ${kCases.map(({ name }) => name).join('|')}`);
  process.exit(2);
}
const pagePath = env('GR_PAGE');
const referenceMusic = env('GR_MUSIC_FILE');
const expectedRoot = env('GR_EXPECTED');
const setup = kase.setup ?? {};

// ---- The page's origin ------------------------------------------------------------------------

const requestsSeen = [];
let server = null;
// `page` is the page's text when a case's instrumentation had to be written into a copy of it
// (an engine that runs no script of a test's before the page's own); else the page as built.
async function pageUrl(page) {
  if (origin === 'file') {
    if (page === null) return pathToFileURL(pagePath).href;
    const copy = join(scratch, 'page', basename(pagePath));
    mkdirSync(join(scratch, 'page'));
    writeFileSync(copy, page);
    return pathToFileURL(copy).href;
  }
  page ??= readFileSync(pagePath);
  const name = '/' + encodeURIComponent(basename(pagePath));
  server = createServer((request, response) => {
    requestsSeen.push(request.url);
    if (request.url !== name) {
      response.writeHead(404).end();
      return;
    }
    // A plain static host: no special headers.
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${server.address().port}${name}`;
}

// ---- The case -----------------------------------------------------------------------------

const scratch = mkdtempSync(join(tmpdir(), `gr-music-web-${engine}-${origin}-${caseName}-`));
const downloads = join(scratch, 'downloads');
mkdirSync(downloads);
const { browser, close } = await launch(engine, downloads, { scheme: setup.scheme });
const failures = [];
class Skip extends Error {}
let skipped = false;
let trap = null;
// The browser reports each request the policy refused, and each load of a withdrawn file's
// address: those the test tried are expected.
const triedUrls = [];
const tried = (text) => text.includes(kProbe) || triedUrls.some((url) => text.includes(url));
let page = null;
try {
  page = await browser.newPage();
  const reportsRequests = typeof page.on === 'function';
  const preloads = typeof page.evaluateOnNewDocument === 'function';
  const url = await pageUrl(setup.instrument && !preloads
    ? await instrumentedPageText(readFileSync(pagePath, 'utf8'), setup.instrument) : null);
  if (reportsRequests) {
    page.on('pageerror', (error) => {
      if (!tried(error.message)) failures.push(`page error: ${error.message}`);
    });
    page.on('console', (message) => {
      // A failed load names its address in the message or as its location.
      if (message.type() === 'error' && !tried(message.text()) &&
          !tried(message.location()?.url || '')) {
        failures.push(`console error: ${message.text()}`);
      }
    });
    page.on('request', (request) => {
      const target = request.url();
      if (target !== url && !/^(blob|data):/.test(target) && !tried(target)) {
        failures.push(`request: ${target}`);
      }
    });
  }
  if (setup.instrument && preloads) await instrumentPage(page, setup.instrument);
  await page.goto(url);
  // Ready once its first worker has compiled and loaded the module, which a busy machine
  // slows down; a page that cannot start one says so.
  await page.waitForFunction(
    () => document.documentElement.dataset.ready === 'true' ||
          /could not start/.test(document.getElementById('status').textContent),
    { timeout: kPageTimeoutMs, polling: 'mutation' });
  assert.equal(await page.$eval('html', (h) => h.dataset.ready), 'true',
               await page.$eval('#status', (e) => e.textContent));
  if (!reportsRequests) await watchPageReports(page);
  await watchRuns(page);

  const context = {
    origin, url, scratch, downloads,
    trap: async () => (trap ??= await trapServer()),
    forgetReports: async () => {
      if (!reportsRequests) await forgetPageReports(page);
    },
    willTry: (urls) => triedUrls.push(...urls),
    expected: (format) => toolOutput(expectedRoot, format),
  };
  for (const check of kase.onLoad ?? []) await check(page, context);

  // The page names the digest it accepts, and calls itself a test build for the reference one.
  const digest = await page.$eval('#digest', (e) => e.textContent);
  assert.match(digest, /^[0-9a-f]{40}$/);
  const reference = digest === env('GR_REFERENCE_DIGEST').toLowerCase();
  assert.equal(await page.$eval('#test-build', (e) => !e.hidden), reference);
  if (!reference && !kase.anyDigest) {
    console.log(`skipped: the page accepts ${digest}, not the reference music file`);
    skipped = true;
    throw new Skip();
  }

  // The music file the page is given, named as the game names it.
  const musicDir = join(scratch, 'music');
  mkdirSync(musicDir);
  const music = join(musicDir, 'music.dat');
  copyFileSync(referenceMusic, music);
  Object.assign(context, { digest, reference, music, musicDir, referenceMusic,
                           format: kase.format, scheme: setup.scheme ?? 'light' });
  if (setup.viewport) await page.setViewport(setup.viewport);
  const run = await kase.run(page, context);
  for (const check of kase.checks ?? []) await check(page, context, run);

  if (!reportsRequests) failures.push(...(await pageReports(page, url)).filter((r) => !tried(r)));
  // The server saw the page's own request and nothing else.
  if (server) assert.deepEqual(requestsSeen, [new URL(url).pathname]);
  if (trap) assert.equal(trap.connections(), 0, `the page reached the server: ${trap.seen}`);
} catch (error) {
  if (!(error instanceof Skip)) failures.push(error.stack || String(error));
} finally {
  await close();
  if (server) server.close();
  if (trap) await trap.close();
  rmSync(scratch, { recursive: true, force: true });
}
if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
if (skipped) process.exit(77);
console.log(`ok: ${engine} ${origin} ${caseName}`);
