// The session of seven runs in one page (cases.mjs sets its viewport and its four CPUs).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { kRunTimeoutMs, kStepTimeoutMs } from '../common.mjs';
import {
  asksBeforeLeaving, chosen, consoleOkCount, consoleText, count, dropFiles, failReads, focused,
  holdReads, isHidden, kLaterInFile, pickFile, readHeld, releaseReads, runEnded, textOf,
} from '../driving.mjs';
import { assertToolRun } from '../files.mjs';
import { assertWorkersEnded } from '../instrument.mjs';
import { moduleFacts } from '../module_facts.mjs';
import {
  assertAccessible, assertAccessibleAtSizes, assertAccessibleDragging, assertAnnounced,
  assertBarsNamed, assertEndInView, assertRefusedNote, assertScheme, watchAnnouncements,
} from '../page_checks.mjs';

// Seven runs in one page at 1280×800, on four CPUs as the page sees them: a finished WAV run
// with a drop refused during it; a random file picked after it (which withdraws its files)
// and refused; an MP3 run stopped after two tracks; a WAV run stopped during its integrity
// test; one whose file cannot be read to the end there; an empty file refused; a WAV run of a
// file dropped on the page. Where the test acts during a run, the page's reads of the file
// are held so that the run is still going on. The page is checked for accessibility before,
// during and after runs (after the first in its colour scheme, light, at a phone's size too,
// and with a file dragged over it), and for workers left over.
export async function runs(page, context) {
  const wav = context.expected('wav');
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
  await assertScheme(page, context.scheme);
  await assertAccessibleAtSizes(page, `after a finished run in the ${context.scheme} scheme`);
  await assertAccessibleDragging(page, `in the ${context.scheme} scheme`);
  await assertBarsNamed(page, wav.trackNames);

  // Files that are not the music file, picked with the input; the first pick withdraws the
  // files on offer.
  const refuse = async (file, bytes) => {
    const path = join(context.scratch, file);
    writeFileSync(path, bytes);
    await pickFile(page, path);
    assert.equal(await count(page, '#files li'), 0, `files after ${file}`);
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
    assert.equal(await count(page, '#files li'), 0, `files ${what}`);
    assert.equal(await count(page, '#tracks li'), 0, `rows ${what}`);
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
  await holdReads(page, { from: (await moduleFacts()).spans.at(-1).begin, tracks: true });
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
  assert.equal(await consoleText(page),
               [...lines.slice(0, checkLine), lines[checkLine].replace(/OK!$/, 'Failed!'),
                'ERROR: Error reading music.dat'].join('\n'), 'the console of an unreadable file');
  const note = await textOf(page, '#check-note');
  assert.equal(await isHidden(page, '#check-note'), false, 'the note on an unreadable file');
  assert.ok(note.includes('"music.dat"') && note.includes('could not be read to the end'), note);
  assert.doesNotMatch(note, /[0-9a-f]{40}/, 'a digest of a file read in part');
  assert.equal(await count(page, '#tracks li'), 0, 'rows of an unreadable file');
  assert.equal(await count(page, '#files li'), 0, 'files of an unreadable file');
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
