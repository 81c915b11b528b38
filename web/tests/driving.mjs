// Acting on the page as a player would, and reading what it shows: picking and dropping files,
// holding or failing its reads of the file (with the instrumentation's `reads`), waiting for a
// run's end or a number of tracks done, tabbing to a control.
import assert from 'node:assert/strict';
import { kRunTimeoutMs } from './common.mjs';

export const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent);
export const consoleText = async (page) => (await textOf(page, '#console')).trimEnd();
export const count = (page, selector) => page.$$eval(selector, (elements) => elements.length);
export const isHidden = (page, selector) => page.$eval(selector,
                                                       (e) => e.hidden || !e.offsetParent);
export const focused = (page) => page.evaluate(() => document.activeElement?.id || '');
export const chosen = (page) => page.$eval('#music', (e) => [...e.files].map((file) => file.name));
export const outcome = (page) => page.$eval('html', (html) => html.dataset.outcome);

// ---- The runs -------------------------------------------------------------------------------

// Each change of the run's state, in order; and as each run starts, where the focus is and
// how many files are still offered.
export async function watchRuns(page) {
  await page.evaluate(() => {
    const html = document.documentElement;
    window.grRunLog = [];
    window.grRunStarts = [];
    new MutationObserver(() => {
      const state = html.dataset.run;
      if (window.grRunLog.at(-1) === state) return;
      window.grRunLog.push(state);
      if (state === 'running') {
        window.grRunStarts.push({ focus: document.activeElement?.id || '',
                                  links: document.querySelectorAll('#files a').length });
      }
    }).observe(html, { attributes: true, attributeFilter: ['data-run'] });
  });
}
export const runStarts = (page) => page.evaluate(() => window.grRunStarts);

// Waits for the page's `count`th run to end; returns its outcome.
export async function runEnded(page, count, timeout = kRunTimeoutMs) {
  await page.waitForFunction(
    (n) => window.grRunLog.filter((state) => state === 'ended').length >= n,
    { timeout, polling: 'mutation' }, count,
  ).catch(async () => assert.fail(`run ${count} did not end in ${timeout} ms: the page's runs ` +
                                  `went ${await page.evaluate(() => window.grRunLog)}`));
  return outcome(page);
}

// Waits until the console calls `atLeast` steps done: the integrity test, then each track.
export async function consoleOkCount(page, atLeast, timeout = kRunTimeoutMs) {
  await page.waitForFunction(
    (n) => (document.getElementById('console').textContent.match(/OK!/g) || []).length >= n,
    { timeout, polling: 'mutation' }, atLeast);
}

// The page's decision on leaving it: a cancelled beforeunload makes the browser ask first.
export const asksBeforeLeaving = (page) => page.evaluate(() => {
  const leaving = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(leaving);
  return leaving.defaultPrevented;
});

// ---- The page's reads of the file -----------------------------------------------------------

// The page's reads of the file that start at `from` or later (and before `to`) wait from now
// on until they are released; with `tracks`, only those a worker asked for, a track's: the
// integrity test's reads go on.
export const holdReads = (page, { from, to = null, tracks = false }) => page.evaluate((a, b, t) => {
  window.grReads.hold = (at, forTrack) => at >= a && (b === null || at < b) && (!t || forTrack);
}, from, to, tracks);
export const failReads = (page, from) => page.evaluate((a) => {
  window.grReads.fail = (at) => at >= a;
}, from);
export const releaseReads = (page) => page.evaluate(() => {
  window.grReads.fail = () => false;
  window.grReads.release();
});
export const readHeld = (page) => page.waitForFunction(() => window.grReads.held.length > 0,
                                                       { timeout: kRunTimeoutMs, polling: 100 });
// Past the integrity test's first pieces, wherever the page cuts them.
export const kLaterInFile = 16 << 20;

// ---- Giving the page files ------------------------------------------------------------------

export async function pickFile(page, path) {
  await (await page.$('#music')).uploadFile(path);
}

// A synthetic drag of files onto the page: dragenter, dragover and drop. Each file is either
// { path } of a file on disk (given to the page through an input of the test's own, which is
// removed again) or { name, bytes } made in the page.
export async function dropFiles(page, files) {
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

// ---- The keyboard ---------------------------------------------------------------------------

// Tab (or Shift+Tab) until the focus is on what `selector` matches.
export async function tabTo(page, selector, key = 'Tab') {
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
}
