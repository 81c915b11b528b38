// The page's session cases: several runs or behaviours in one page, each case one session.
// Each takes the context page_test.mjs makes (the page loaded and ready, the expected files);
// `instrumentation` says what is installed in the page before it loads.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { bundleClassicScript } from '../bundle.mjs';
import { kMessages } from '../messages.js';
import { kReleaseWord } from './seams/words.js';
import {
  assertSameFile, downloaded, readLinks, statedSize, unzipped,
} from './support.mjs';

const kRunTimeoutMs = 10 * 60 * 1000;
// What the page does at once in answer to the test (Stop, a read let go), on a busy machine.
const kStepTimeoutMs = 3 * 60 * 1000;
const sha1 = (bytes) => createHash('sha1').update(bytes).digest('hex');

// ---- Installed before the page loads ------------------------------------------------------

// Counts the page's workers (made, alive now, most alive at once, jobs that failed);
// optionally tells the page it runs on a small device, makes every Worker after the first
// fail to start, adds code to the text each worker runs (the page's own module and worker
// texts, read when it starts), or lets the test hold back or fail the page's reads of the file.
function instrument(options) {
  if (options.cpus !== undefined) {
    Object.defineProperty(Navigator.prototype, 'hardwareConcurrency',
                          { get: () => options.cpus, configurable: true });
  }
  if (options.memory !== undefined) {
    Object.defineProperty(Navigator.prototype, 'deviceMemory',
                          { get: () => options.memory, configurable: true });
  }
  // The track whose job fails in every worker (options.workerScript), changed between runs; with
  // grFailLate, each such job waits for the test's word first. grBreak ({ track, after }):
  // the next worker given that track breaks after posting that many of its steps.
  window.grFailingTrack = options.failingTrack;
  window.grFailLate = false;
  window.grBreak = null;
  const counts = { made: 0, refused: 0, alive: 0, peak: 0, failed: 0 };
  window.grWorkers = counts;
  const living = new Set();
  const RealWorker = window.Worker;
  const post = RealWorker.prototype.postMessage;
  // A word from the test to every worker alive, which the injected code answers.
  window.grTellWorkers = (message) => {
    for (const worker of living) post.call(worker, message);
  };
  window.Worker = class extends RealWorker {
    constructor(url, workerOptions) {
      if (options.failAfterFirst && counts.made >= 1) {
        counts.refused++;
        throw new Error('this test lets the page start one worker only');
      }
      if (options.workerScript) {
        const text = document.getElementById('gr-module').textContent + '\n' +
                     options.workerScript;
        url = URL.createObjectURL(new Blob([text], { type: 'text/javascript' }));
      }
      super(url, workerOptions);
      counts.made++;
      counts.alive++;
      counts.peak = Math.max(counts.peak, counts.alive);
      this.grAlive = true;
      living.add(this);
      this.addEventListener('message', (event) => {
        if (event.data?.type === options.types.failed) counts.failed++;
      });
    }

    terminate() {
      if (this.grAlive) counts.alive--;
      this.grAlive = false;
      living.delete(this);
      super.terminate();
    }

    // A track job says whether it is the one to fail or to break, as the test's choice stands.
    postMessage(message, transfer) {
      if (options.workerScript && message?.type === options.types.track) {
        message = { ...message, grFails: message.number === window.grFailingTrack,
                    grLate: window.grFailLate };
        if (message.number === window.grBreak?.track) {
          message.grBreakAfter = window.grBreak.after;
          window.grBreak = null;
        }
      }
      super.postMessage(message, transfer);
    }
  };

  if (options.reads) {
    // The page reads the picked file on its own thread, each piece a slice of it read whole:
    // by where each read starts, the test holds some back (hold(at) says which; release()
    // lets them go) or fails them (fail(at)), as a file changed on disk would.
    const reads = { held: [], hold: () => false, fail: () => false };
    reads.release = () => {
      reads.hold = () => false;
      for (const { go } of reads.held.splice(0)) go();
    };
    window.grReads = reads;
    const { slice, arrayBuffer } = Blob.prototype;
    const startOf = new WeakMap();
    Blob.prototype.slice = function (start, ...rest) {
      const piece = slice.call(this, start, ...rest);
      if (this instanceof File) startOf.set(piece, start || 0);
      return piece;
    };
    Blob.prototype.arrayBuffer = function () {
      if (!startOf.has(this)) return arrayBuffer.call(this);
      const at = startOf.get(this);
      if (reads.fail(at)) return Promise.reject(new DOMException('injected', 'NotReadableError'));
      if (!reads.hold(at)) return arrayBuffer.call(this);
      return new Promise((resolve, reject) => {
        reads.held.push({ at, go: () => arrayBuffer.call(this).then(resolve, reject) });
      });
    };
  }
}

const kFailingTrack = 4;
// The messages the instrumentation looks at, as the page's message table names them.
const kTypes = { track: kMessages.track.type, failed: kMessages.failed.type,
                 steps: kMessages.steps.type };
export const instrumentation = {
  // Four workers: two tracks done leave most of an MP3 run to stop (on every CPU, the tracks
  // are encoded side by side, and the second is done late in the run).
  runs: { cpus: 4, reads: true },
  keyboard: {},
  'small-device': { cpus: 8, memory: 2, reads: true },
  'one-worker': { failAfterFirst: true },
  'job-fails': {
    failingTrack: kFailingTrack,
    // The failing job throws, once the test's word came if it is to fail late; the breaking
    // one throws from within the track's encode, after its first steps are posted: a test
    // build of the worker (seams/failing_worker.js).
    workerEntry: 'web/tests/seams/failing_worker.js',
  },
};
async function optionsOf(caseName) {
  const { workerEntry, ...options } = instrumentation[caseName] || {};
  if (workerEntry) options.workerScript = await bundleClassicScript(workerEntry);
  return { types: kTypes, ...options };
}
export async function instrumentPage(page, caseName) {
  await page.evaluateOnNewDocument(instrument, await optionsOf(caseName));
}

// The same, for an engine that runs no script of a test's before the page's own: the page's
// text with the instrumentation as its first script, ahead of the page's policy, which governs
// only what follows it.
export async function instrumentedPageText(html, caseName) {
  const options = JSON.stringify(await optionsOf(caseName));
  return html.replace('<head>', `<head>\n<script>(${instrument})(${options});</script>`);
}

// ---- Driving the page ---------------------------------------------------------------------

const workers = (page) => page.evaluate(() => ({ ...window.grWorkers }));

// Waits for the page's `count`th run to end; returns its outcome.
async function runEnded(page, count, timeout = kRunTimeoutMs) {
  await page.waitForFunction(
    (n) => window.grRunLog.filter((state) => state === 'ended').length >= n,
    { timeout, polling: 'mutation' }, count,
  ).catch(async () => assert.fail(`run ${count} did not end in ${timeout} ms: the page's runs ` +
                                  `went ${await page.evaluate(() => window.grRunLog)}`));
  return page.$eval('html', (html) => html.dataset.outcome);
}

// The page's decision on leaving it: a cancelled beforeunload makes the browser ask first.
const asksBeforeLeaving = (page) => page.evaluate(() => {
  const leaving = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(leaving);
  return leaving.defaultPrevented;
});

// The page's reads of the file that start at `from` or later (and before `to`) wait from now
// on until they are released; with `tracks`, only those made once the rows are shown, when the
// integrity test has read the file.
const holdReads = (page, { from, to = null, tracks = false }) => page.evaluate((a, b, t) => {
  window.grReads.hold = (at) => at >= a && (b === null || at < b) &&
                                (!t || document.querySelector('#tracks li') !== null);
}, from, to, tracks);
const failReads = (page, from) => page.evaluate((a) => {
  window.grReads.fail = (at) => at >= a;
}, from);
const releaseReads = (page) => page.evaluate(() => {
  window.grReads.fail = () => false;
  window.grReads.release();
});
const readHeld = (page) => page.waitForFunction(() => window.grReads.held.length > 0,
                                                { timeout: kRunTimeoutMs, polling: 100 });
// Past the integrity test's first pieces, wherever the page cuts them.
const kLaterInFile = 16 << 20;

// After a run the page keeps at most the next run's first worker.
async function assertWorkersEnded(page, what) {
  const { alive } = await workers(page);
  assert.ok(alive <= 1, `${what}: ${alive} workers still alive`);
}

const onConsole = (page, pattern) => page.evaluate(
  (source) => (document.getElementById('console').textContent.match(new RegExp(source, 'g')) ||
               []).length, pattern);

async function consoleOkCount(page, atLeast) {
  await page.waitForFunction(
    (n) => (document.getElementById('console').textContent.match(/OK!/g) || []).length >= n,
    { timeout: kRunTimeoutMs, polling: 'mutation' }, atLeast);
}

const focused = (page) => page.evaluate(() => document.activeElement?.id || '');
const chosen = (page) => page.$eval('#music', (e) => [...e.files].map((file) => file.name));
const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent);
const isHidden = (page, selector) => page.$eval(selector, (e) => e.hidden || !e.offsetParent);

// A synthetic drag of files onto the page: dragenter, dragover and drop. Each file is either
// { path } of a file on disk (given to the page through an input of the test's own, which is
// removed again) or { name, bytes } made in the page.
async function dropFiles(page, files) {
  const handles = [];
  for (const file of files) {
    if (!file.path) continue;
    const input = await page.evaluateHandle(() => {
      const element = document.createElement('input');
      element.type = 'file';
      element.hidden = true;
      document.body.append(element);
      return element;
    });
    await input.uploadFile(file.path);
    handles.push(input);
  }
  await page.evaluate((made, ...inputs) => {
    const transfer = new DataTransfer();
    for (const input of inputs) {
      transfer.items.add(input.files[0]);
      input.remove();
    }
    for (const { name, bytes } of made) transfer.items.add(new File([new Uint8Array(bytes)], name));
    const target = document.querySelector('main');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true,
                                                  dataTransfer: transfer }));
    }
  }, files.filter((f) => !f.path).map((f) => ({ name: f.name, bytes: [...f.bytes] })),
  ...handles);
}

async function pickFile(page, path) {
  await (await page.$('#music')).uploadFile(path);
}

// The console, the links and every linked file are the console tool's.
async function assertToolRun(page, context, format, what) {
  const expected = context.expected(format);
  assert.equal((await textOf(page, '#console')).trimEnd(), expected.screen, `${what}: console`);
  const files = await readLinks(page, context.downloads);
  assert.deepEqual(Object.keys(files).sort(), expected.names, `${what}: files`);
  for (const name of expected.names) assertSameFile(name, files[name], expected.file(name));
  return files;
}

// ---- What is checked of the page at a moment -----------------------------------------------

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'),
                               'utf8');

// axe-core finds no violation in the page as it stands. Its source is evaluated in the page,
// as the page's policy admits no script element.
async function assertAccessible(page, when) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.help} at ` +
                                        v.nodes.map((n) => n.target.join(' ')).join(', '));
  });
  assert.deepEqual(violations, [], `accessibility ${when}`);
}

// Each row's bar is named, for a screen reader, after its own track (the name axe-core
// computes; axe.min.js is in the page already).
async function assertBarsNamed(page, trackNames) {
  const names = await page.evaluate(() => {
    window.axe.setup(document);
    try {
      return [...document.querySelectorAll('#tracks li progress')]
        .map((bar) => window.axe.commons.text.accessibleText(bar));
    } finally {
      window.axe.teardown();
    }
  });
  assert.equal(names.length, trackNames.length, 'bars');
  names.forEach((name, i) => {
    assert.ok(name.includes(trackNames[i]), `the bar of row ${i + 1} is named "${name}"`);
  });
}

// The note on a refused file names it, its size as the page's reader would write it, the
// digest of its bytes and the one accepted, and calls a test build one.
async function assertRefusedNote(page, context, file, bytes) {
  assert.equal(await page.$eval('html', (h) => h.dataset.outcome), 'refused', file);
  assert.equal(await isHidden(page, '#check-note'), false, `${file}: the note is hidden`);
  const note = await textOf(page, '#check-note');
  const words = [file, `${bytes.length.toLocaleString('en-US')} byte`, sha1(bytes),
                 context.digest, ...(context.reference ? ['reference'] : [])];
  for (const word of words) {
    assert.ok(note.includes(word), `the note on ${file} lacks "${word}": ${note}`);
  }
  assert.equal((await page.$$('#tracks li')).length, 0, `${file}: rows for a refused file`);
  assert.deepEqual(await page.$$eval('#files li', (lis) => lis.length), 0, file);
  assert.equal(await focused(page), 'extract', `${file}: focus at the end`);
}

// The box of the console's last line and of the first file's link lie in the viewport.
async function assertEndInView(page) {
  const boxes = await page.evaluate(() => {
    const panel = document.getElementById('console');
    const text = [...panel.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).at(-1);
    const content = text.data.trimEnd();
    const range = document.createRange();
    range.setStart(text, content.lastIndexOf('\n') + 1);
    range.setEnd(text, content.length);
    const rect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    return {
      line: content.slice(content.lastIndexOf('\n') + 1),
      lineRects: [...range.getClientRects()].map(rect),
      panel: rect(panel.getBoundingClientRect()),
      link: rect(document.querySelector('#files li a').getBoundingClientRect()),
      view: { left: 0, top: 0, right: innerWidth, bottom: innerHeight },
    };
  });
  const inside = (r, outer) => r.left >= outer.left - 0.5 && r.top >= outer.top - 0.5 &&
                               r.right <= outer.right + 0.5 && r.bottom <= outer.bottom + 0.5;
  assert.ok(boxes.lineRects.length > 0, 'the console\'s last line has no box');
  for (const r of boxes.lineRects) {
    assert.ok(inside(r, boxes.view) && inside(r, boxes.panel),
              `the console's last line "${boxes.line}" at ${JSON.stringify(r)} is out of view ` +
              `(${JSON.stringify(boxes)})`);
  }
  assert.ok(inside(boxes.link, boxes.view),
            `the first file's link at ${JSON.stringify(boxes.link)} is out of view`);
}

// In each row the name, the bar and the figure do not overlap; the page is no wider than
// the viewport.
async function assertRowsLaidOut(page) {
  const layout = await page.evaluate(() => ({
    rows: [...document.querySelectorAll('#tracks li')].map((li) => ['.name', 'progress',
      '.figure'].map((selector) => {
      const r = li.querySelector(selector).getBoundingClientRect();
      return { selector, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    })),
    width: document.documentElement.scrollWidth,
    view: innerWidth,
  }));
  assert.ok(layout.rows.length > 0, 'no rows');
  for (const [i, boxes] of layout.rows.entries()) {
    for (const [a, b] of [[0, 1], [1, 2], [0, 2]]) {
      const [p, q] = [boxes[a], boxes[b]];
      const overlap = Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5 &&
                      Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5;
      assert.ok(!overlap, `row ${i + 1}: ${p.selector} and ${q.selector} overlap: ` +
                          JSON.stringify(boxes));
    }
  }
  assert.ok(layout.width <= layout.view, `the page is ${layout.width} px wide in ${layout.view}`);
}

// The announcements the page made, in order, from the moment this is called: each line a
// task adds to the region, or the text it leaves there in place of the last.
async function watchAnnouncements(page) {
  await page.evaluate(() => {
    const region = document.getElementById('announce');
    const lines = () => (region.children.length > 0
      ? [...region.children].map((child) => child.textContent.trim())
      : [region.textContent.trim()]).filter((line) => line !== '');
    window.grAnnounced = [];
    let last = [];
    new MutationObserver(() => {
      const now = lines();
      const kept = last.length <= now.length && last.every((line, i) => line === now[i]);
      window.grAnnounced.push(...now.slice(kept ? last.length : 0));
      last = now;
    }).observe(region, { subtree: true, childList: true, characterData: true });
  });
}

async function assertAnnounced(page, trackNames) {
  assert.equal(await page.$eval('#announce', (e) => e.getAttribute('aria-live')), 'polite');
  const said = await page.evaluate(() => window.grAnnounced.splice(0));
  assert.equal(said.length, trackNames.length, `announced: ${JSON.stringify(said)}`);
  said.forEach((text, i) => {
    assert.ok(text.includes(trackNames[i]) && text.includes(`${i + 1} of ${trackNames.length}`),
              `announcement ${i + 1}: "${text}"`);
  });
}

// ---- The sessions ---------------------------------------------------------------------------

// Seven runs in one page at 1280×800, on four CPUs as the page sees them: a finished WAV run
// with a drop refused during it; a random file picked after it (which withdraws its files)
// and refused; an MP3 run stopped after two tracks; a WAV run stopped during its integrity
// test; one whose file cannot be read to the end there; an empty file refused; a WAV run of a
// file dropped on the page. Where the test acts during a run, the page's reads of the file
// are held so that the run is still going on. The page is checked for accessibility before,
// during and after runs, and for workers left over.
async function runs(page, context) {
  const wav = context.expected('wav');
  await page.setViewport({ width: 1280, height: 800 });
  assert.equal(await page.$eval('#status', (e) => e.getAttribute('role')), 'status');
  assert.equal(await page.$eval('#status', (e) => !!e.closest('#console')), false);
  assert.equal(await isHidden(page, '#stop'), true, 'Stop before a run');
  await assertAccessible(page, 'before a run');
  await watchAnnouncements(page);
  let runCount = 0;

  // The reference file, its integrity test held halfway while a random file is dropped:
  // the drop changes nothing, and the chooser still names the file the run reads.
  await pickFile(page, context.music);
  await page.select('#format', 'wav');
  await holdReads(page, { from: kLaterInFile });
  await page.click('#extract');
  await readHeld(page);
  assert.equal(await focused(page), 'stop', 'focus when the run starts');
  assert.equal(await isHidden(page, '#stop'), false, 'Stop during a run');
  assert.equal(await page.$eval('#music', (e) => e.disabled), true, 'the chooser during a run');
  assert.equal(await asksBeforeLeaving(page), true, 'leaving during a run');
  await dropFiles(page, [{ name: 'other.dat', bytes: randomBytes(1000) }]);
  assert.ok((await textOf(page, '#status')).includes('run is going on'),
            `the status after a drop during a run: ${await textOf(page, '#status')}`);
  assert.deepEqual(await chosen(page), ['music.dat'], 'the chooser after a drop during a run');
  await releaseReads(page);
  assert.equal(await runEnded(page, ++runCount), 'finished');
  assert.deepEqual(await chosen(page), ['music.dat'], 'the chooser after the run');
  await assertToolRun(page, context, 'wav', 'the run with a drop during it');
  assert.equal(await asksBeforeLeaving(page), false, 'leaving with every file downloaded');
  const heading = await textOf(page, '#results-heading');
  assert.ok(heading.includes('music.dat') && heading.includes('WAV'), heading);
  assert.equal(await focused(page), 'results-heading', 'focus after a finished run');
  assert.equal(await isHidden(page, '#stop'), true, 'Stop after a run');
  await assertAnnounced(page, wav.trackNames);
  await assertWorkersEnded(page, 'after the finished run');
  // The viewport as it was before the downloads: a browser may give a downloads bar room.
  await page.setViewport({ width: 1280, height: 800 });
  await assertEndInView(page);
  await assertAccessible(page, 'after a finished run');
  await assertBarsNamed(page, wav.trackNames);

  // Files that are not the music file, picked with the input; the first pick withdraws the
  // files on offer.
  const refuse = async (file, bytes) => {
    const path = join(context.scratch, file);
    writeFileSync(path, bytes);
    await pickFile(page, path);
    assert.equal(await page.$$eval('#files li', (lis) => lis.length), 0, `files after ${file}`);
    assert.equal(await isHidden(page, '#results'), true, `results after ${file}`);
    await page.click('#extract');
    await runEnded(page, ++runCount);
    await assertRefusedNote(page, context, file, bytes);
    await assertWorkersEnded(page, `after ${file}`);
  };
  await refuse('random bytes.dat', randomBytes(1234567));
  await assertAccessible(page, 'after a refused file');

  // A stopped run keeps nothing and gives the controls back.
  const assertStopped = async (what) => {
    assert.equal(await runEnded(page, ++runCount, kStepTimeoutMs), 'stopped', what);
    assert.ok((await textOf(page, '#status')).includes('stopped'), await textOf(page, '#status'));
    assert.equal(await page.$$eval('#files li', (lis) => lis.length), 0, `files ${what}`);
    assert.equal(await page.$$eval('#tracks li', (lis) => lis.length), 0, `rows ${what}`);
    assert.equal(await isHidden(page, '#stop'), true, `Stop ${what}`);
    assert.deepEqual(await page.$$eval('#music, #format, #extract',
                                       (controls) => controls.map((c) => c.disabled)),
                     [false, false, false], `the controls ${what}`);
    assert.equal(await focused(page), 'extract', `focus ${what}`);
  };

  // The reference file in MP3, stopped once two tracks are done; the last track's reads are
  // held, so that the run cannot end before Stop.
  await pickFile(page, context.music);
  await page.select('#format', 'mp3');
  await holdReads(page, { from: kTrackOffsets[9], tracks: true });
  await page.click('#extract');
  await page.waitForSelector('#tracks li', { timeout: kRunTimeoutMs });
  await assertAccessible(page, 'during a run');
  assert.equal(await page.$eval('html', (h) => h.dataset.run), 'running', 'after the check');
  await consoleOkCount(page, 3);  // the integrity test and two tracks
  await page.click('#stop');
  await assertStopped('after Stop');
  await releaseReads(page);
  await assertWorkersEnded(page, 'after Stop');

  // The reference file in WAV, stopped while its integrity test waits for a piece of the file.
  await page.select('#format', 'wav');
  await holdReads(page, { from: kLaterInFile });
  await page.click('#extract');
  await readHeld(page);
  await page.click('#stop');
  await assertStopped('after Stop during the integrity test');
  await releaseReads(page);
  await assertWorkersEnded(page, 'after Stop during the integrity test');

  // The file cannot be read to the end during the integrity test, as when it changed on disk
  // since it was picked: the console tool's read error, a note that says so, and no digest.
  await failReads(page, kLaterInFile);
  await page.click('#extract');
  assert.equal(await runEnded(page, ++runCount), 'refused', 'a file that cannot be read');
  await releaseReads(page);
  const lines = wav.screen.split('\n');
  const checkLine = lines.findIndex((line) => line.endsWith('OK!'));
  assert.equal((await textOf(page, '#console')).trimEnd(),
               [...lines.slice(0, checkLine), lines[checkLine].replace(/OK!$/, 'Failed!'),
                'ERROR: Error reading music.dat'].join('\n'), 'the console of an unreadable file');
  const note = await textOf(page, '#check-note');
  assert.equal(await isHidden(page, '#check-note'), false, 'the note on an unreadable file');
  assert.ok(note.includes('"music.dat"') && note.includes('could not be read to the end'), note);
  assert.doesNotMatch(note, /[0-9a-f]{40}/, 'a digest of a file read in part');
  const count = (selector) => page.$$eval(selector, (elements) => elements.length);
  assert.equal(await count('#tracks li'), 0, 'rows of an unreadable file');
  assert.equal(await count('#files li'), 0, 'files of an unreadable file');
  assert.equal(await focused(page), 'extract', 'focus after an unreadable file');
  await assertWorkersEnded(page, 'after an unreadable file');

  await refuse('empty.dat', Buffer.alloc(0));

  // The reference file dropped on the page, over the empty file picked before.
  await dropFiles(page, [{ path: context.music }]);
  await page.select('#format', 'wav');
  await page.click('#extract');
  assert.equal(await runEnded(page, ++runCount), 'finished');
  await assertToolRun(page, context, 'wav', 'the run of a dropped file');
  assert.equal(await isHidden(page, '#check-note'), true, 'the note after a finished run');
  await assertWorkersEnded(page, 'after the last run');
}

// At 390×844, with the keyboard alone: the file through the chooser, the format, Extract; at
// the end one track's link and the zip reached and downloaded; the rows laid out without
// overlap. Leaving the page makes the browser ask while a file is neither downloaded nor in
// the zip downloaded.
async function keyboard(page, context) {
  await page.setViewport({ width: 390, height: 844 });
  assert.equal(await asksBeforeLeaving(page), false, 'leaving before a run');
  const tabTo = async (selector, key = 'Tab') => {
    for (let i = 0; i < 40; i++) {
      if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
      if (key === 'Tab') {
        await page.keyboard.press('Tab');
      } else {
        await page.keyboard.down('Shift');
        await page.keyboard.press('Tab');
        await page.keyboard.up('Shift');
      }
    }
    assert.fail(`${key} never reached ${selector}`);
  };
  await tabTo('#music');
  if (page.waitForFileChooser) {
    // A busy browser may take the key before the test listens for the chooser: Space again
    // while none came.
    for (let attempt = 1; ; attempt++) {
      const waiting = page.waitForFileChooser({ timeout: 10000 });
      waiting.catch(() => {});
      await page.evaluate(() => 0);  // the listening reaches the browser first
      await page.keyboard.press(' ');  // Space
      try {
        await (await waiting).accept([context.music]);
        break;
      } catch (error) {
        if (attempt === 6 || !/FileChooser/.test(error.message)) throw error;
      }
    }
  } else {
    // WebDriver opens no chooser: the file is typed into the input the keyboard reached.
    await (await page.$('#music')).uploadFile(context.music);
  }
  await page.waitForFunction(() => !document.getElementById('extract').disabled,
                             { timeout: kStepTimeoutMs });
  await tabTo('#format');
  const formatNow = () => page.$eval('#format', (e) => e.value);
  assert.equal(await formatNow(), 'wav');
  await page.keyboard.press('ArrowDown');
  assert.equal(await formatNow(), 'ogg', 'ArrowDown on the format');
  await page.keyboard.press('ArrowUp');
  assert.equal(await formatNow(), 'wav', 'ArrowUp on the format');
  await tabTo('#extract');
  await page.keyboard.press('Enter');
  assert.equal(await runEnded(page, 1), 'finished');
  const [started] = await page.evaluate(() => window.grRunStarts);
  assert.equal(started.focus, 'stop', 'focus as the run started');
  assert.equal(await focused(page), 'results-heading');
  assert.equal(await asksBeforeLeaving(page), true, 'leaving with no file downloaded');

  const wav = context.expected('wav');
  const first = wav.trackNames[0];
  await tabTo(`#files a[download="${first}"]`);
  const bytes = await statedSize(page, first);
  await page.keyboard.press('Enter');
  assertSameFile(first, await downloaded(context.downloads, first, bytes), wav.file(first));
  assert.equal(await asksBeforeLeaving(page), true, 'leaving with one file downloaded');
  await tabTo('#zip', 'Shift+Tab');
  const zipName = await page.$eval('#zip', (a) => a.getAttribute('download'));
  await page.keyboard.press('Enter');
  const zipped = unzipped(await downloaded(context.downloads, zipName));
  assert.deepEqual(Object.keys(zipped).sort(), wav.names);
  for (const name of wav.names) assertSameFile(name, zipped[name], wav.file(name));
  assert.equal(await asksBeforeLeaving(page), false, 'leaving with the zip downloaded');
  assert.equal((await textOf(page, '#console')).trimEnd(), wav.screen);
  await assertRowsLaidOut(page);
}

// hardwareConcurrency 8 and deviceMemory 2: two workers, never more alive at once, encoding
// two tracks side by side: while the first track's reads are held, the second is made.
async function smallDevice(page, context) {
  await pickFile(page, context.music);
  await page.select('#format', 'wav');
  await holdReads(page, { from: 0, to: kTrackOffsets[1], tracks: true });
  await page.click('#extract');
  await readHeld(page);
  await page.waitForFunction(
    () => document.querySelector('#tracks li:nth-child(2) .figure')?.textContent === '100 %',
    { timeout: kStepTimeoutMs, polling: 'mutation' },
  ).catch(async () => assert.fail('the second track was not made while the first waited: ' +
                                  JSON.stringify(await workers(page))));
  await releaseReads(page);
  assert.equal(await runEnded(page, 1), 'finished');
  await assertToolRun(page, context, 'wav', 'the run on a small device');
  const { peak } = await workers(page);
  assert.ok(peak <= 2, `${peak} workers alive at once`);
  await assertWorkersEnded(page, 'after the run');
}

// Every Worker after the first fails to start: the run makes do with that one.
async function oneWorker(page, context) {
  await pickFile(page, context.music);
  await page.select('#format', 'wav');
  await page.click('#extract');
  assert.equal(await runEnded(page, 1), 'finished');
  await assertToolRun(page, context, 'wav', 'the run with one worker');
  const { made, refused } = await workers(page);
  assert.equal(made, 1);
  assert.ok(refused >= 1, 'the page never asked for a second worker');
}

// Every worker's job on one track throws: the run fails there, says so, and offers the tracks
// before it and their playlist, with focus on them. A second run failing at the first track
// offers nothing; a third, failing late at the last track, offers all the others. In a fourth
// one worker breaks midway through a track, which another makes again.
async function jobFails(page, context) {
  const wav = context.expected('wav');
  await pickFile(page, context.music);
  await page.select('#format', 'wav');
  await page.click('#extract');
  assert.equal(await runEnded(page, 1), 'failed');
  const failing = wav.trackNames[kFailingTrack - 1];
  const status = await textOf(page, '#status');
  const consoleText = (await textOf(page, '#console')).trimEnd();
  assert.ok((status.includes(failing) && status.includes('injected')) ||
            /ERROR/.test(consoleText.split('\n').at(-1)),
            `neither the status nor the console says what failed: ${status}`);
  // The console is the tool's up to the track that failed, which it never calls done.
  const lines = wav.screen.split('\n');
  const upTo = lines.findIndex((line) => line.includes(`"${failing}"`));
  assert.deepEqual(consoleText.split('\n').slice(0, upTo), lines.slice(0, upTo));
  assert.equal(await onConsole(page, `"${failing}"[^\\n]*OK!`), 0);
  const whole = wav.trackNames.slice(0, kFailingTrack - 1);
  const files = await readLinks(page, context.downloads);
  assert.deepEqual(Object.keys(files).sort(), [...whole, wav.playlistName].sort());
  for (const name of whole) assertSameFile(name, files[name], wav.file(name));
  assert.equal(files[wav.playlistName].toString('latin1'), whole.join('\n') + '\n');
  assert.equal(await focused(page), 'results-heading', 'focus after a failed run with tracks');
  await assertWorkersEnded(page, 'after the failed run');

  // Again in the same page, failing at the first track: nothing is offered, not even a
  // playlist of no tracks, and nothing of the run before stays.
  await page.evaluate(() => {
    window.grFailingTrack = 1;
  });
  await page.click('#extract');
  assert.equal(await runEnded(page, 2), 'failed');
  assert.deepEqual(await page.$$eval('#files li', (lis) => lis.length), 0, 'files offered');
  assert.equal(await isHidden(page, '#results'), true, 'the results of a run with no track');
  assert.ok((await textOf(page, '#status')).includes(wav.trackNames[0]),
            `the status: ${await textOf(page, '#status')}`);
  assert.equal(await focused(page), 'extract', 'focus after a run with nothing to offer');
  await assertWorkersEnded(page, 'after the second failed run');

  // Failing at the last track, once every other track is done and the workers that made them
  // have nothing left to do: one of them takes the track again, and the run ends there.
  await page.evaluate((last) => {
    window.grFailingTrack = last;
    window.grFailLate = true;
  }, wav.trackNames.length);
  await page.click('#extract');
  await consoleOkCount(page, wav.trackNames.length);  // the integrity test and the others
  await page.evaluate((word) => window.grTellWorkers({ type: word }), kReleaseWord);
  assert.equal(await runEnded(page, 3, kStepTimeoutMs), 'failed', 'a run failing at its end');
  const allBut = wav.trackNames.slice(0, -1);
  const offered = await readLinks(page, context.downloads);
  assert.deepEqual(Object.keys(offered).sort(), [...allBut, wav.playlistName].sort());
  for (const name of allBut) assertSameFile(name, offered[name], wav.file(name));
  assert.ok((await textOf(page, '#status')).includes(wav.trackNames.at(-1)),
            `the status: ${await textOf(page, '#status')}`);
  await assertWorkersEnded(page, 'after the run failing at its end');

  // A worker breaks once, midway through the first track, after some of its steps are on the
  // console: another makes the track again, and the run is the console tool's.
  await page.evaluate(() => {
    window.grFailingTrack = 0;
    window.grFailLate = false;
    window.grBreak = { track: 1, after: 30 };
    window.grWorkers.failed = 0;
  });
  await page.click('#extract');
  assert.equal(await runEnded(page, 4), 'finished', 'a run with a worker that broke');
  assert.equal((await workers(page)).failed, 1, 'jobs that failed');
  await assertToolRun(page, context, 'wav', 'the run with a worker that broke');
  await assertWorkersEnded(page, 'after the run with a worker that broke');
}

export const sessions = {
  runs, keyboard, 'small-device': smallDevice, 'one-worker': oneWorker, 'job-fails': jobFails,
};

// The players: each track has one on its own file, which reads the track's length, or a note
// where the browser says it cannot play the format.
const kMediaTypes = { wav: 'audio/wav', ogg: 'audio/ogg; codecs=vorbis', mp3: 'audio/mpeg' };
const kTrackOffsets = [0, 9838576, 23828720, 33274480, 43545200, 53122640, 63134608, 76862256,
                       92508192, 101179808, 111809812];
export async function assertPlayers(page, format, trackNames) {
  // An encoded track's length is its player's estimate: within a tenth of a second (WebKit's
  // reads an Ogg track 448 samples short of its last page's granule position).
  const tolerance = format === 'wav' ? 0.01 : 0.1;
  const seconds = Object.fromEntries(trackNames.map((name, track) => [name,
    (kTrackOffsets[track + 1] - kTrackOffsets[track]) / 4 / 22050]));
  const players = await page.evaluate(async (type, lengths, within) => {
    const playable = document.createElement('audio').canPlayType(type) !== '';
    return Promise.all([...document.querySelectorAll('#files li')].map(async (li) => {
      const link = li.querySelector('a[download]');
      const audio = li.querySelector('audio');
      const entry = { name: link.getAttribute('download'), playable,
                      note: !!li.querySelector('.no-player'), audio: !!audio };
      if (!audio) return entry;
      Object.assign(entry, { controls: audio.controls, preload: audio.getAttribute('preload'),
                             same: audio.src === link.href });
      // Some players know the metadata before the length (WebKit's, of an MP3 without a
      // header that states it): the length is waited for, on a busy machine a while. WebKit's,
      // with ten players reading at once on a busy machine, may also state an Ogg file's
      // length from its first page and keep it: a length that stays wrong is read again.
      let patience = 1000;
      for (const started = Date.now(); Date.now() - started < 120000;) {
        const stated = audio.duration;
        if (audio.error || Math.abs(stated - lengths[entry.name]) <= within) break;
        const since = Date.now();
        while (Object.is(audio.duration, stated) && !audio.error &&
               Date.now() - since < patience) {
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        if (Object.is(audio.duration, stated) && audio.readyState >= 1) {
          entry.readAgain = (entry.readAgain || 0) + 1;
          audio.load();
          patience *= 2;
        }
      }
      entry.error = audio.error && audio.error.message;
      entry.duration = audio.duration;
      return entry;
    }));
  }, kMediaTypes[format], seconds, tolerance);
  for (const player of players) {
    const track = trackNames.indexOf(player.name);
    if (track < 0) {
      assert.ok(!player.audio && !player.note, `${player.name}: a player for the playlist`);
      continue;
    }
    if (!player.playable) {
      assert.ok(player.note && !player.audio, `${player.name}: ${JSON.stringify(player)}`);
      continue;
    }
    assert.ok(player.audio && player.controls && player.preload === 'metadata' && player.same,
              `${player.name}: ${JSON.stringify(player)}`);
    assert.ok(Math.abs(player.duration - seconds[player.name]) <= tolerance,
              `${player.name}: the player reads ${player.duration} s, not ` +
              `${seconds[player.name]} s (${JSON.stringify(player)})`);
  }
  assert.equal(players.filter((p) => trackNames.includes(p.name)).length, trackNames.length);
}

// Each track's Blob is typed with its format's media type, which a folder or a player may go
// by: read through the folder writer, given a folder made in the page that keeps the types.
export async function assertMediaTypes(page, format, trackNames) {
  const types = await page.evaluate(async () => {
    const written = {};
    const folder = {
      getFileHandle: async (name) => ({
        createWritable: async () => ({
          write: async (blob) => {
            written[name] = blob.type;
          },
          close: async () => {},
        }),
      }),
    };
    await window.grMusic.saveInto(folder);
    return written;
  });
  for (const name of trackNames) assert.equal(types[name], kMediaTypes[format], `${name}: type`);
}

// The addresses of a run's files no longer serve them once they are withdrawn: a player given
// one fails, where one given a file on offer now reads it.
export async function assertLetGo(page, format, urls) {
  assert.ok(urls.length > 0, 'no address of the files withdrawn');
  const outcomes = await page.evaluate(async (type, old) => {
    if (document.createElement('audio').canPlayType(type) === '') return null;
    const load = (url) => new Promise((resolve) => {
      const audio = document.createElement('audio');
      audio.preload = 'metadata';
      audio.addEventListener('loadedmetadata', () => resolve('read'));
      audio.addEventListener('error', () => resolve('failed'));
      audio.src = url;
    });
    const now = document.querySelector('#files audio')?.src;
    return { now: now ? await load(now) : 'no player', old: await Promise.all(old.map(load)) };
  }, kMediaTypes[format], urls);
  if (outcomes === null) return;  // the browser plays no such file
  assert.deepEqual(outcomes, { now: 'read', old: urls.map(() => 'failed') },
                   `players given the files' addresses: ${urls.join(' ')}`);
}
