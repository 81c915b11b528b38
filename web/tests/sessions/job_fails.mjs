// The session of four runs whose worker jobs fail (cases.mjs gives the workers the test build
// seams/failing_worker.js, and the first run's failing track).
import assert from 'node:assert/strict';
import { kStepTimeoutMs } from '../common.mjs';
import {
  consoleOkCount, consoleText, count, focused, isHidden, pickFile, runEnded, textOf,
} from '../driving.mjs';
import { assertFirstTracksOffered, assertToolRun } from '../files.mjs';
import { assertWorkersEnded, workers } from '../instrument.mjs';
import { kSeamMessages, seamMessage } from '../seams/words.js';

// The track whose job fails in the first run.
export const kFailingTrack = 4;

// Every worker's job on one track throws: the run fails there, says so, and offers the tracks
// before it and their playlist, with focus on them. A second run failing at the first track
// offers nothing; a third, failing late at the last track, offers all the others. In a fourth
// one worker breaks midway through a track, which another makes again.
export async function jobFails(page, context) {
  const wav = context.expected('wav');
  await pickFile(page, context.music);
  await page.select('#format', 'wav');
  await page.click('#extract');
  assert.equal(await runEnded(page, 1), 'failed');
  const failing = wav.trackNames[kFailingTrack - 1];
  // The status says which track could not be made and what its worker said; the console,
  // where the extractor's own errors go, is the tool's up to that track and says nothing
  // after it: no job of that track got as far as its first step.
  const status = await textOf(page, '#status');
  assert.ok(status.includes(failing) && status.includes('injected'),
            `the status does not say what failed: ${status}`);
  const lines = wav.screen.split('\n');
  const upTo = lines.findIndex((line) => line.includes(`"${failing}"`));
  assert.deepEqual((await consoleText(page)).split('\n'), lines.slice(0, upTo),
                   'the console of a run whose track could not be made');
  await assertFirstTracksOffered(page, context, wav, kFailingTrack - 1, 'the failed run');
  assert.equal(await focused(page), 'results-heading', 'focus after a failed run with tracks');
  await assertWorkersEnded(page, 'after the failed run');

  // Again in the same page, failing at the first track: nothing is offered, not even a
  // playlist of no tracks, and nothing of the run before stays.
  await page.evaluate(() => {
    window.grFailingTrack = 1;
  });
  await page.click('#extract');
  assert.equal(await runEnded(page, 2), 'failed');
  assert.equal(await count(page, '#files li'), 0, 'files offered');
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
  await page.evaluate((release) => window.grTellWorkers(release),
                      seamMessage(kSeamMessages.grRelease.type, {}));
  assert.equal(await runEnded(page, 3, kStepTimeoutMs), 'failed', 'a run failing at its end');
  await assertFirstTracksOffered(page, context, wav, wav.trackNames.length - 1,
                                 'the run failing at its end');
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
