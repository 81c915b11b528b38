// The view (web/view.js) in Debian's Chromium: the notes and the files it shows for each
// outcome, what it lets go of, the formats this browser plays, saving into a folder. The view is
// bundled alone into a page of the page's markup (without its Content-Security-Policy) with
// the canPlayType answer faked; a real browser shows honestly whether a withdrawn address still
// serves and whether a buffer was dropped.
//   node web/tests/view/view_test.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import {
  bytesText, kStatuses, notSavedNote, outcomeNotes, playableNote, playerLabel, resultsHeading,
  savedNote, unplayableNotes,
} from '../../notes.js';

// Bundled by esbuild, driven through puppeteer-core: npm packages this test cannot go without.
const [{ bundleClassicScript }, { launch }] = await Promise.all([
  import('../../bundle.mjs'), import('../../drivers/browser.mjs'),
]).catch((error) => {
  throw new Error(`${error.message}\nbash web/tests/install-drivers.sh installs what it needs`);
});

const here = dirname(fileURLToPath(import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), 'gr-music-view-'));
const pagePath = join(scratch, 'view.html');
let browser;
let close;
let page;

before(async () => {
  const markup = readFileSync(join(here, '..', '..', 'page.html'), 'utf8')
    .replace(/<meta http-equiv="Content-Security-Policy"[^>]*>\n/, '');
  const script = await bundleClassicScript('web/tests/view/harness.js');
  writeFileSync(pagePath, markup.replace(/@([A-Z]+)@/g, (whole, key) => (key === 'SCRIPT' ? script : '')));
  ({ browser, close } = await launch('chromium'));
  page = await browser.newPage();
});
after(async () => {
  await close?.();
  rmSync(scratch, { recursive: true, force: true });
});

const kTypes = { wav: 'audio/wav', ogg: 'audio/ogg; codecs=vorbis', mp3: 'audio/mpeg' };
const kInfo = {
  banner: 'BANNER\n', digest: 'd'.repeat(40), reference: true, musicBytes: 111809812,
  playlistName: 'Gloamreach.m3u', trackCount: 3,
  formats: ['wav', 'ogg', 'mp3'].map((word) => ({
    word, mediaType: kTypes[word],
    files: [1, 2, 3].map((n) => `0${n} Piece ${n}.${word}`),
    playlists: [0, 1, 2, 3].map((n) => `#EXTM3U ${n}\n`),
  })),
};

// A fresh page whose browser plays the formats `plays` names, ready as after its first
// worker described it.
async function ready(plays = ['wav', 'ogg', 'mp3'], info = kInfo) {
  await page.goto(pathToFileURL(pagePath).href);
  await page.evaluate((info, types) => {
    window.playsOnly(types);
    window.info = info;
    window.view.showReady(info);
  }, info, plays.map((word) => kTypes[word]));
}

// A run of `word` started and ended with `kind`, `whole` tracks offered.
const endRun = (word, kind, whole, extra = {}) => page.evaluate((word, kind, whole, extra) => {
  const format = window.info.formats.find((each) => each.word === word);
  const file = { name: 'music.dat', size: window.info.musicBytes };
  window.view.showRunStarted(format, file);
  const outcome = { kind, files: window.filesOf(window.info, format, whole), check: null,
                    failure: null, ...extra };
  window.view.showRunEnded(outcome, { file, info: window.info, format });
}, word, kind, whole, extra);

const text = (selector) => page.$eval(selector, (element) => element.textContent);
const shown = (selector) => page.$eval(selector, (element) => !element.hidden);
const offeredUrls = () => page.evaluate(() => [
  ...[...document.querySelectorAll('#files a')].map((link) => link.href),
  document.getElementById('zip').href,
]);
// Whether each address still serves its bytes.
const serving = (urls) => page.evaluate((urls) => Promise.all(urls.map((url) =>
  fetch(url).then((response) => response.blob()).then(() => true, () => false))), urls);

// The view shows the words of notes.js (tested in node) for what this browser answers: beside
// the format chooser, whose options a player reads by the formats' words in capitals, and as
// the chooser's own description for a screen reader.
test('before a run: the formats to choose, which this browser plays, who plays the others',
     async () => {
  for (const plays of [['wav', 'ogg', 'mp3'], ['wav', 'mp3'], ['ogg'], []]) {
    await ready(plays);
    const note = playableNote(kInfo.formats, (format) => plays.includes(format.word));
    assert.equal(await text('#playable'), note, `plays ${plays}`);
    assert.equal(await page.$eval('#format', (chooser) =>
      document.getElementById(chooser.getAttribute('aria-describedby'))?.textContent), note);
    assert.deepEqual(await page.$$eval('#format option', (options) =>
      options.map((option) => [option.value, option.textContent])),
                     [['wav', 'WAV'], ['ogg', 'OGG'], ['mp3', 'MP3']]);
  }
});

test('after a run: a player per track, or a note naming the players that do play it', async () => {
  for (const [plays, word] of [[['wav', 'ogg', 'mp3'], 'ogg'], [['wav', 'mp3'], 'ogg'],
                               [['ogg'], 'mp3']]) {
    const format = kInfo.formats.find((each) => each.word === word);
    const note = plays.includes(word) ? null : unplayableNotes(format);
    await ready(plays);
    await endRun(word, 'finished', 3);
    const rows = await page.$$eval('#files li', (items) => items.map((li) => ({
      name: li.querySelector('a').getAttribute('download'),
      audio: li.querySelector('audio')?.getAttribute('aria-label') ?? null,
      same: li.querySelector('audio')?.src === li.querySelector('a').href,
      note: li.querySelector('.no-player')?.textContent ?? null,
    })));
    const names = format.files;
    assert.deepEqual(rows.map((row) => row.name), [...names, kInfo.playlistName]);
    for (const row of rows.slice(0, 3)) {
      if (note) {
        assert.deepEqual([row.audio, row.note], [null, note.track], row.name);
      } else {
        // Each player's name says which track it plays.
        assert.equal(row.audio, playerLabel(row.name));
        assert.equal(row.same, true);
      }
    }
    assert.deepEqual([rows[3].audio, rows[3].note], [null, null], 'the playlist has no player');
    assert.equal(await shown('#play-note'), note !== null);
    if (note) assert.equal(await text('#play-note'), note.files);
  }
});

// Each outcome's status, as notes.js words it, with the files offered for it.
test('the status of each outcome says what happened', async () => {
  const track = (number, message = '') => ({ reason: 'track', number, message });
  const cases = [
    ['finished', 3, null],
    ['stopped', 0, null],
    ['failed', 0, track(1)],
    ['failed', 2, track(3, 'out of memory')],
    ['failed', 0, { reason: 'no-worker' }],
    ['failed', 0, { reason: 'broke', message: 'The test of the music file could not run: x' }],
    ['failed', 1, { reason: 'tool', number: 2 }],
  ];
  const format = kInfo.formats[0];
  for (const [kind, whole, failure] of cases) {
    await ready();
    await endRun(format.word, kind, whole, { failure });
    const files = whole > 0 ? Array.from({ length: whole + 1 }) : [];
    const { status } = outcomeNotes({ kind, files, failure },
                                    { file: { name: 'music.dat' }, info: kInfo, format });
    assert.equal(await text('#status'), status, `${kind} ${JSON.stringify(failure)}`);
    assert.equal(await page.$$eval('#files li', (items) => items.length), files.length);
    assert.equal(await shown('#results'), whole > 0);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.outcome), kind);
  }
});

// A refused file: the note of notes.js shown under the form, for a test build and a release.
test('a refused file: its note says why', async () => {
  const cases = [
    [{ size: 1000, readFailed: false }, true],
    [{ size: kInfo.musicBytes, readFailed: false }, false],
    [{ size: 5000, readFailed: true }, true],
  ];
  for (const [given, reference] of cases) {
    const info = { ...kInfo, reference };
    const check = { ...given, computed: 'c'.repeat(40), genuine: false };
    await ready(undefined, info);
    await page.evaluate((check) => {
      const format = window.info.formats[0];
      const file = { name: 'other.dat', size: check.size };
      window.view.showRunStarted(format, file);
      window.view.showRunEnded({ kind: 'refused', files: [], failure: null, check },
                               { file, info: window.info, format });
    }, check);
    const said = outcomeNotes({ kind: 'refused', files: [], failure: null, check },
                              { file: { name: 'other.dat' }, info, format: info.formats[0] });
    assert.equal(await shown('#check-note'), true);
    assert.equal(await text('#check-note'), said.refusal, JSON.stringify(given));
    assert.equal(await text('#status'), said.status);
  }
});

// Withdrawn files: their addresses, the zip's among them, serve nothing more, and the notes
// that spoke of them go with them; with nothing offered, nothing is said to be withdrawn.
test('files withdrawn are let go of, and only files offered are said to be withdrawn', async () => {
  await ready();
  assert.equal(await text('#status'), '');
  await page.evaluate(() => window.view.withdrawForNewFile());
  assert.equal(await text('#status'), '', 'withdrawn with nothing offered');
  for (const withdraw of ['another file', 'another run']) {
    await endRun('wav', 'finished', 3);
    const urls = await offeredUrls();
    assert.equal(urls.length, 5);
    assert.deepEqual(await serving(urls), urls.map(() => true));
    await page.evaluate((note) => document.getElementById('saved').textContent = note,
                        savedNote('x', 4));
    if (withdraw === 'another file') {
      await page.evaluate(() => window.view.withdrawForNewFile());
      assert.equal(await text('#status'), kStatuses.withdrawn);
      await page.evaluate(() => window.view.withdrawForNewFile());
      assert.equal(await text('#status'), kStatuses.withdrawn, 'said once, and not undone');
    } else {
      await page.evaluate(() => window.view.showRunStarted(window.info.formats[1],
                                                           { name: 'music.dat' }));
    }
    assert.deepEqual(await serving(urls), urls.map(() => false), `${withdraw}: ${urls}`);
    assert.equal(await text('#saved'), '', `${withdraw}: the note of the files saved stays`);
    assert.equal(await shown('#results'), false);
    assert.equal(await page.$$eval('#files li', (items) => items.length), 0);
  }
});

// Once offered, a track's bytes are held by its Blob alone: the buffers it was made of can be
// collected.
test('the offered files do not keep the buffers their Blobs were made from', async () => {
  await ready();
  await endRun('wav', 'finished', 3);
  const session = await page.createCDPSession();
  await session.send('HeapProfiler.collectGarbage');
  const kept = await page.evaluate(() => window.watched.filter((ref) => ref.deref()).length);
  const watched = await page.evaluate(() => window.watched.length);
  assert.equal(watched, 6);
  assert.equal(kept, 0, `${kept} of the tracks' buffers are still held`);
  assert.deepEqual(await serving(await offeredUrls()), [true, true, true, true, true]);
});

// A folder that fails at the third file: which files were not written is said, every file
// stays offered, and nothing says "Saved".
test('saving into a folder that fails part of the way', async () => {
  const failures = [
    ['permission withdrawn', 'getFileHandle', 'NotAllowedError'],
    ['disk full', 'write', 'QuotaExceededError'],
    ['a file that cannot be replaced', 'createWritable', 'NoModificationAllowedError'],
  ];
  for (const [what, call, name] of failures) {
    await ready();
    await page.evaluate(() => { window.ran = false; });
    await endRun('wav', 'finished', 3);
    const urls = await offeredUrls();
    const result = await page.evaluate(async (call, name) => {
      const written = [];
      const aborted = [];
      let count = 0;
      // From the third file on, `call` fails as the browser's would.
      const fail = () => {
        throw new DOMException(`${name} at the file`, name);
      };
      const folder = {
        name: 'Music',
        getFileHandle: async (file) => {
          const failing = ++count >= 3;
          if (failing && call === 'getFileHandle') fail();
          return {
            createWritable: async () => {
              if (failing && call === 'createWritable') fail();
              return {
                write: async () => {
                  if (failing && call === 'write') fail();
                },
                close: async () => written.push(file),
                abort: async () => aborted.push(file),
              };
            },
          };
        },
      };
      await window.view.saveIntoFolder(folder);
      return { written, aborted, unsaved: window.view.hasUnsavedFiles() };
    }, call, name);
    const files = [...kInfo.formats[0].files, kInfo.playlistName];
    assert.deepEqual(result.written, files.slice(0, 2), what);
    assert.deepEqual(result.aborted, call === 'write' ? files.slice(2) : [], what);
    assert.equal(result.unsaved, true, `${what}: the files are not all saved`);
    assert.equal(await text('#saved'),
                 notSavedNote('Music', files.slice(2), files.length, `${name} at the file`), what);
    assert.deepEqual(await offeredUrls(), urls, `${what}: the files offered`);
    assert.deepEqual(await serving(urls), urls.map(() => true));
  }
  // And a folder that takes every file.
  const saved = await page.evaluate(async () => {
    const folder = { name: 'Music', getFileHandle: async () => ({ createWritable: async () => ({
      write: async () => {}, close: async () => {} }) }) };
    await window.view.saveIntoFolder(folder);
    return window.view.hasUnsavedFiles();
  });
  assert.equal(saved, false);
  assert.equal(await text('#saved'), savedNote('Music', 4));
});

// A failure that names no file not written (here a folder throwing what has no message and no
// text, which the folder writer cannot make an error of): every file is said to be not written.
// A handle made by a script may throw a value with no text at all: every file is still named.
test('saving into a folder that fails with no reason', async () => {
  await ready();
  await endRun('wav', 'finished', 3);
  const unsaved = await page.evaluate(async () => {
    const folder = { name: 'Music', getFileHandle: async () => {
      throw Object.create(null);
    } };
    await window.view.saveIntoFolder(folder);
    return window.view.hasUnsavedFiles();
  });
  const files = [...kInfo.formats[0].files, kInfo.playlistName];
  assert.equal(unsaved, true);
  assert.equal(await text('#saved'), notSavedNote('Music', files, files.length, ''));
});

const nextFrame = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));

test('the console panel shows the text as a terminal does, backspaces and all', async () => {
  await ready();
  await page.evaluate(() => {
    window.view.showOnConsole('ab\b\bcd\n10 %\b\b\b\b20 %');
    window.view.showOnConsole('\b\b\b\b100 %\nlast');
  });
  await nextFrame();
  assert.equal(await text('#console'), 'BANNER\ncd\n100 %\nlast');
});

// A run's start and end: the controls refused during it, its rows and figures, the focus after
// it, and what the offered files are called.
test('a run from start to end: controls, rows, figures, focus and the files\' names', async () => {
  for (const [kind, whole] of [['finished', 3], ['stopped', 0], ['failed', 0]]) {
    await ready();
    const during = await page.evaluate(() => {
      const format = window.info.formats[0];
      window.view.showRunStarted(format, { name: 'music.dat' });
      window.view.showRows(format.files);
      window.view.showFigure(2, 40);
      window.view.showFigure(3, 100);
      window.view.showFigure(3, -1);
      window.view.showFigure(9, 10);
      const controls = ['extract', 'format', 'music'].map((id) => document.getElementById(id).disabled);
      return { controls, stop: !document.getElementById('stop').hidden,
               run: document.documentElement.dataset.run };
    });
    assert.deepEqual(during, { controls: [true, true, true], stop: true, run: 'running' });
    await nextFrame();
    const rows = await page.$$eval('#tracks li', (items) => items.map((li) => [
      li.dataset.track, li.querySelector('.name').textContent,
      li.querySelector('progress').getAttribute('aria-label'), li.querySelector('progress').value,
      li.querySelector('.figure').textContent]));
    const names = kInfo.formats[0].files;
    assert.deepEqual(rows, [['1', names[0], names[0], 0, ''], ['2', names[1], names[1], 40, '40 %'],
                            ['3', names[2], names[2], 100, '100 %']]);
    await page.evaluate((kind, whole) => {
      const format = window.info.formats[0];
      const failure = kind === 'failed' ? { reason: 'track', number: 1, message: '' } : null;
      window.view.showRunEnded({ kind, files: window.filesOf(window.info, format, whole), check: null, failure },
                               { file: { name: 'music.dat' }, info: window.info, format });
    }, kind, whole);
    const ended = await page.evaluate(() => ({
      controls: ['extract', 'format', 'music'].map((id) => document.getElementById(id).disabled),
      stop: !document.getElementById('stop').hidden,
      run: document.documentElement.dataset.run,
      focus: document.activeElement.id,
      rows: document.querySelectorAll('#tracks li').length,
    }));
    assert.deepEqual(ended, { controls: [false, false, false], stop: false, run: 'ended',
                              focus: whole > 0 ? 'results-heading' : 'extract',
                              rows: kind === 'stopped' ? 0 : 3 }, kind);
    if (whole > 0) {
      assert.equal(await text('#results-heading'), resultsHeading(kInfo.formats[0], 'music.dat'));
      assert.equal(await page.$eval('#zip', (zip) => zip.download), 'Gloamreach (wav).zip');
      // Each file by its name and its size: a track's two parts of 1,000 bytes, the playlist's.
      const listed = await page.$$eval('#files li', (items) => items.map((li) => li.textContent));
      const sizes = [2000, 2000, 2000, kInfo.formats[0].playlists[3].length];
      assert.deepEqual(listed.map((line, i) => line.includes(bytesText(sizes[i]))),
                       [true, true, true, true], listed.join('; '));
      assert.equal(await shown('#save-folder'), await page.evaluate(() => 'showDirectoryPicker' in window));
    }
  }
});

// Files withdrawn while they are being saved (a new run): the note of the old files is not
// shown under the new ones, and the new ones still count as unsaved.
test('a save that ends after its files were withdrawn says nothing of the new ones', async () => {
  await ready();
  await endRun('wav', 'finished', 3);
  const after = await page.evaluate(async () => {
    // The save is held at its second file: midway once the handle is asked for it.
    let goOn;
    const held = new Promise((resolve) => {
      goOn = resolve;
    });
    let midway;
    const reached = new Promise((resolve) => {
      midway = resolve;
    });
    let count = 0;
    const folder = { name: 'Music', getFileHandle: async () => {
      if (++count === 2) {
        midway();
        await held;
      }
      return { createWritable: async () => ({ write: async () => {}, close: async () => {} }) };
    } };
    const saving = window.view.saveIntoFolder(folder);
    await reached;
    const format = window.info.formats[1];
    window.view.showRunStarted(format, { name: 'music.dat' });
    window.view.showRunEnded({ kind: 'finished', files: window.filesOf(window.info, format, 3),
                               check: null, failure: null },
                             { file: { name: 'music.dat' }, info: window.info, format });
    goOn();
    await saving;
    return { saved: document.getElementById('saved').textContent,
             unsaved: window.view.hasUnsavedFiles() };
  });
  assert.deepEqual(after, { saved: '', unsaved: true });
});
