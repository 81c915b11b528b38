// The page's wiring (web/page.js) in Debian's Chromium: a page that cannot start a worker, a
// file picked before the page is ready, a chooser cancelled after a run, a file dragged over
// the page and dropped, saving into a folder, and leaving the page during a run. The page's
// own script runs in a page of its markup (without its Content-Security-Policy) on the fake
// workers of web/tests/rooms/fakes.mjs (harness.js, world.js); its wasm is an empty module,
// which the fakes never run. The browser's own file chooser, drags, navigation and dialogs
// drive it; what a player sees is read from the page.
//   node --test web/tests/wiring/wiring_test.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { bundleModuleScript } from '../../bundle.mjs';
import { launch } from '../../drivers/browser.mjs';
import { kStatuses, resultsHeading, savedNote } from '../../notes.js';
import { asksBeforeLeaving, chosen } from '../driving.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), 'gr-music-wiring-'));
const pagePath = join(scratch, 'wiring.html');
// The music file, as long as world.js's page says the accepted one is, and another; the fake
// workers accept any file whose every byte they were given.
const kMusicBytes = 1200;
const musicPath = join(scratch, 'music.dat');
const otherPath = join(scratch, 'other.dat');
let markup;
let browser;
let close;
let page = null;
let errors;  // what the page threw and did not catch
let dialogs;  // the types of the dialogs the page opened, each accepted

before(async () => {
  const web = join(here, '..', '..');
  const parts = {
    SCRIPT: await bundleModuleScript('web/tests/wiring/harness.js'),
    STYLE: readFileSync(join(web, 'page.css'), 'utf8'),
    WASM: Buffer.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]).toString('base64'),
  };
  markup = readFileSync(join(web, 'page.html'), 'utf8')
    .replace(/<meta http-equiv="Content-Security-Policy"[^>]*>\n/, '')
    .replace(/@([A-Z]+)@/g, (whole, key) => parts[key] ?? '');
  writeFileSync(pagePath, markup);
  writeFileSync(musicPath, Buffer.alloc(kMusicBytes, 7));
  writeFileSync(otherPath, Buffer.alloc(500, 9));
  ({ browser, close } = await launch('chromium'));
});
afterEach(async () => {
  assert.deepEqual(errors, [], 'the page threw');
  await page?.close();
  page = null;
});
after(async () => {
  await close?.();
  rmSync(scratch, { recursive: true, force: true });
});

// A fresh page of the wiring; `setup(world, { gate })`, where given, runs in the page before
// its scripts and says what its workers do (world.js). Every dialog is accepted, as a player
// who leaves anyway does.
async function open(setup = null, url = pathToFileURL(pagePath).href) {
  page = await browser.newPage();
  errors = [];
  dialogs = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.type());
    dialog.accept();
  });
  if (setup) await page.evaluateOnNewDocument(`window.worldSetup = ${setup};`);
  await page.goto(url);
}

// Waits until `condition` holds in `frame` (the page, by default); what the page throws
// meanwhile fails the wait at once.
async function until(condition, frame = page) {
  let failed;
  const thrown = new Promise((resolve, reject) => {
    failed = (error) => reject(new Error(`the page threw: ${error.message}`));
    page.once('pageerror', failed);
  });
  try {
    await Promise.race([frame.waitForFunction(condition), thrown]);
  } finally {
    page.off('pageerror', failed);
  }
}

const text = (selector) => page.$eval(selector, (element) => element.textContent);
const shown = (selector) => page.$eval(selector, (element) => !element.hidden);
const disabled = (selector) => page.$eval(selector, (element) => element.disabled);
const rootData = () => page.evaluate(() => ({ ...document.documentElement.dataset }));
const ready = () => until(() => document.documentElement.dataset.ready === 'true');
const runEnded = () => until(() => document.documentElement.dataset.run === 'ended');
const worldInfo = () => page.evaluate(() => window.world.info);
const offeredNames = () => page.$$eval('#files a', (links) => links.map((link) => link.download));

async function pickWithChooser(path) {
  await (await page.$('#music')).uploadFile(path);
}

// The music file picked and a run of the first format started (it may have ended already).
async function startRun() {
  await ready();
  await pickWithChooser(musicPath);
  await page.click('#extract');
  await until(() => document.documentElement.dataset.run !== undefined);
}

// Whether the page shows a file dragged over it (the view's mark on the form).
const highlighted = () => page.$eval('#choices', (form) => form.classList.contains('dragging'));

test('no worker can start: the page says so and extracts nothing', async () => {
  const cases = [
    ['the browser gives no worker', (world) => {
      world.cannotStart = () => true;
    }],
    ['every worker dies before it says what it is', (world) => {
      world.startFails = () => true;
    }],
  ];
  for (const [what, setup] of cases) {
    await open(setup);
    await until(() => document.getElementById('status').textContent !== '');
    assert.equal(await text('#status'), kStatuses.cannotStart, what);
    assert.equal((await rootData()).ready, undefined, `${what}: the page is not ready`);
    await pickWithChooser(musicPath);
    assert.equal(await disabled('#extract'), true, `${what}: Extract with a file picked`);
    // The form submitted all the same, as a script may: no run starts.
    const made = await page.evaluate(() => {
      document.getElementById('choices').requestSubmit();
      return window.world.made;
    });
    assert.equal((await rootData()).run, undefined, `${what}: a run started`);
    assert.deepEqual(await page.evaluate(() => [window.world.made, window.world.alive().length]),
                     [made, 0], `${what}: the workers asked for, and those left`);
  }
});

// The file is in the chooser while the first worker starts, held until the test lets it go
// on; once the page is ready, Extract runs that file.
test('a file in the chooser before the page is ready is the one extracted', async () => {
  const cases = [
    ['picked with the chooser', () => pickWithChooser(musicPath)],
    // As a browser that keeps a form's file across a reload does: the page is told of none.
    ['in the chooser with no event', async () => {
      await page.evaluate(() => {
        const stop = (event) => event.stopImmediatePropagation();
        for (const type of ['input', 'change']) window.addEventListener(type, stop, true);
      });
      await pickWithChooser(musicPath);
    }],
  ];
  for (const [what, put] of cases) {
    await open((world, { gate }) => {
      const held = gate();
      window.letStart = held.open;
      world.beforeLoad = () => held.promise;
    });
    await until(() => window.world.made === 1);
    await put();
    assert.equal(await disabled('#extract'), true, `${what}: Extract before the page is ready`);
    await page.evaluate(() => window.letStart());
    await ready();
    assert.equal(await disabled('#extract'), false, `${what}: Extract once the page is ready`);
    assert.deepEqual(await chosen(page), ['music.dat'], what);
    await page.click('#extract');
    await runEnded();
    const info = await worldInfo();
    assert.equal((await rootData()).outcome, 'finished', what);
    assert.equal(await text('#results-heading'), resultsHeading(info.formats[0], 'music.dat'));
    assert.equal(await page.evaluate(() => window.world.workers[0].checkedBytes), kMusicBytes);
  }
});

// An empty change: the chooser that Chromium empties when the player cancels it. Nothing is
// picked, so what the last run ended with stays; another file picked then replaces it.
test('the chooser cancelled after a run keeps what the run ended with', async () => {
  const cases = [
    ['a run that finished', () => {}, 'finished'],
    ['a file refused', (world) => {
      world.genuine = false;
    }, 'refused'],
  ];
  for (const [what, setup, kind] of cases) {
    await open(setup);
    await startRun();
    await runEnded();
    assert.equal((await rootData()).outcome, kind, what);
    const before = { status: await text('#status'), files: await offeredNames(),
                     refusal: await shown('#check-note'), leaving: await asksBeforeLeaving(page) };
    assert.equal(before.files.length > 0, kind === 'finished', what);
    assert.equal(before.refusal, kind === 'refused', what);
    await (await page.$('#music')).uploadFile();
    assert.deepEqual(await chosen(page), [], `${what}: the chooser emptied`);
    assert.deepEqual({ status: await text('#status'), files: await offeredNames(),
                       refusal: await shown('#check-note'),
                       leaving: await asksBeforeLeaving(page) }, before, what);
    assert.equal(await disabled('#extract'), true, `${what}: Extract with no file`);
    // Another file picked: the files of the run are withdrawn, and the refusal goes.
    await pickWithChooser(otherPath);
    assert.deepEqual([await offeredNames(), await shown('#check-note')], [[], false], what);
    assert.equal(await disabled('#extract'), false, `${what}: Extract with a file`);
    if (kind === 'finished') assert.equal(await text('#status'), kStatuses.withdrawn, what);
  }
});

// The drag as Chromium dispatches it, element by element under the pointer; the drop effect is
// what the page's handlers leave on each dragover, as the browser reads it.
async function dragger() {
  const session = await page.createCDPSession();
  await page.evaluate(() => {
    window.dropEffects = [];
    window.addEventListener('dragover', (event) => {
      window.dropEffects.push(event.dataTransfer.dropEffect);
    });
  });
  const data = { items: [], files: [otherPath], dragOperationsMask: 1 };  // copy
  return async (type, selector) => {
    let point = { x: -20, y: -20 };  // off the page
    if (selector) {
      const box = await (await page.$(selector)).boundingBox();
      point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    }
    await session.send('Input.dispatchDragEvent', { type, ...point, data });
    return highlighted();
  };
}

// Crossing the form's children and the page around it keeps the mark; leaving the page or
// dropping takes it away, and a drop picks the file.
test('a file dragged over the page is marked across its elements until it leaves or drops', async () => {
  await open();
  await ready();
  const drag = await dragger();
  assert.equal(await drag('dragEnter', 'label[for="music"]'), true, 'entering at the label');
  for (const selector of ['label[for="music"]', '#format', '#extract', 'h1', '#console']) {
    assert.equal(await drag('dragOver', selector), true, `over ${selector}`);
  }
  assert.equal(await drag('dragOver', null), false, 'gone off the page');
  assert.equal(await drag('dragEnter', '#format'), true, 'back on the page');
  assert.equal(await drag('dragOver', 'h1'), true);
  assert.equal(await drag('drop', 'h1'), false, 'dropped');
  assert.deepEqual(await chosen(page), ['other.dat'], 'the chooser after the drop');
  assert.equal(await disabled('#extract'), false, 'Extract after the drop');
  const effects = await page.evaluate(() => window.dropEffects);
  assert.deepEqual([...new Set(effects)], ['copy'], 'the drop effects');
});

// During a run the page takes no file: no mark, no drop effect, and the run's file stays.
test('a file dragged over the page during a run is not marked and not taken', async () => {
  await open((world) => {
    world.checkGate = new Promise(() => {});
  });
  await startRun();
  assert.equal((await rootData()).run, 'running');
  const status = await text('#status');
  const drag = await dragger();
  for (const [type, selector] of [['dragEnter', 'label[for="music"]'], ['dragOver', '#format'],
                                  ['dragOver', 'h1'], ['drop', 'h1']]) {
    assert.equal(await drag(type, selector), false, `${type} at ${selector}`);
  }
  const effects = await page.evaluate(() => window.dropEffects);
  assert.deepEqual([...new Set(effects)], ['none'], 'the drop effects');
  assert.deepEqual(await chosen(page), ['music.dat'], 'the chooser after the drop');
  assert.equal((await rootData()).run, 'running');
  // Chromium delivers no drop of an effect 'none'; where a browser does anyway, the page says
  // why it takes nothing.
  assert.equal(await text('#status'), status, 'the status after the drag');
  await page.evaluate(() => {
    const files = new DataTransfer();
    files.items.add(new File(['x'], 'other.dat'));
    document.querySelector('h1').dispatchEvent(new DragEvent('drop', {
      bubbles: true, cancelable: true, dataTransfer: files }));
  });
  assert.equal(await text('#status'), kStatuses.duringRun, 'a drop delivered during the run');
  assert.deepEqual(await chosen(page), ['music.dat'], 'the chooser after a drop delivered');
});

// The browser's folder picker, faked: each call takes the next answer the test queued, either
// 'cancel' (the player closed it) or a folder's name; the folder keeps what was written into
// it, each file's bytes as text.
const withFolderPicker = () => {
  window.picks = [];
  window.answers = [];
  window.folders = [];
  window.showDirectoryPicker = async (options) => {
    window.picks.push(options);
    const answer = window.answers.shift();
    if (answer === 'cancel') throw new DOMException('The user aborted a request.', 'AbortError');
    const folder = { name: answer, written: [] };
    window.folders.push(folder);
    folder.getFileHandle = async (name, { create }) => ({
      createWritable: async () => {
        let bytes = null;
        return {
          write: async (blob) => {
            bytes = await blob.text();
          },
          close: async () => folder.written.push({ name, create, bytes }),
        };
      },
    });
    return folder;
  };
};

test('Save into a folder: cancelled, nothing is written; done, every file offered is', async () => {
  await open(withFolderPicker);
  await startRun();
  await runEnded();
  assert.equal(await shown('#save-folder'), true);
  const names = await offeredNames();
  const bytes = await page.$$eval('#files a', (links) => Promise.all(links.map((link) =>
    fetch(link.href).then((response) => response.text()))));

  await page.evaluate(() => window.answers.push('cancel'));
  await page.click('#save-folder');
  await until(() => window.picks.length === 1);
  assert.deepEqual(await page.evaluate(() => [window.folders.length,
                                              document.getElementById('saved').textContent]),
                   [0, ''], 'cancelled');
  assert.equal(await asksBeforeLeaving(page), true, 'leaving once cancelled');

  await page.evaluate(() => window.answers.push('Music'));
  await page.click('#save-folder');
  await until(() => document.getElementById('saved').textContent !== '');
  const [picks, folders] = await page.evaluate(() => [window.picks, window.folders]);
  assert.deepEqual(picks, [{ mode: 'readwrite' }, { mode: 'readwrite' }]);
  assert.deepEqual(folders.map((folder) => folder.written),
                   [names.map((name, i) => ({ name, create: true, bytes: bytes[i] }))]);
  assert.equal(await text('#saved'), savedNote('Music', names.length));
  assert.equal(await asksBeforeLeaving(page), false, 'leaving once saved');
  assert.deepEqual(await offeredNames(), names, 'the files stay offered');
});

// The page in a frame of another, so that the test sees its workers after it is gone: the
// frame navigates elsewhere during a run, and the browser fires pagehide as it leaves.
test('leaving the page during a run ends the run\'s workers', async () => {
  await open((world) => {
    world.checkGate = new Promise(() => {});
  }, 'about:blank');
  const frame = await page.evaluateHandle((markup) => new Promise((resolve) => {
    const element = document.createElement('iframe');
    element.style.cssText = 'width: 1000px; height: 800px';
    element.srcdoc = markup;
    element.addEventListener('load', () => resolve(element), { once: true });
    document.body.append(element);
  }), markup);
  const wiring = await frame.contentFrame();
  const inFrame = (condition) => until(condition, wiring);
  await inFrame(() => document.documentElement.dataset.ready === 'true');
  await (await wiring.$('#music')).uploadFile(musicPath);
  await wiring.click('#extract');
  // One worker per track on world.js's device: the run has every worker it will have.
  await inFrame(() => window.world.workers.length === window.world.info.trackCount);
  const ended = await page.evaluate((element) => new Promise((resolve) => {
    const { world } = element.contentWindow;
    const workers = [...world.workers];
    element.addEventListener('load', () => resolve({
      run: workers.length, left: workers.filter((worker) => !worker.terminated).length,
    }), { once: true });
    element.srcdoc = '<p>Elsewhere</p>';
  }), frame);
  assert.deepEqual(dialogs, ['beforeunload'], 'the browser asked before leaving the run');
  assert.equal(ended.left, 0, `of the run's ${ended.run} workers, those left`);
});
