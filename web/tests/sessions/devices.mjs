// The sessions of one run on a device of few workers: a small one, as the page sees it, and one
// where every worker after the first fails to start (cases.mjs installs either).
import assert from 'node:assert/strict';
import { kStepTimeoutMs } from '../common.mjs';
import { holdReads, pickFile, readHeld, releaseReads, runEnded } from '../driving.mjs';
import { assertToolRun } from '../files.mjs';
import { assertWorkersEnded, workers } from '../instrument.mjs';
import { moduleFacts } from '../module_facts.mjs';

// hardwareConcurrency 8 and deviceMemory 2: two workers, never more alive at once, encoding
// two tracks side by side: while the first track's reads are held, the second is made.
export async function smallDevice(page, context) {
  await pickFile(page, context.music);
  await page.select('#format', 'wav');
  const [first] = (await moduleFacts()).spans;
  await holdReads(page, { from: first.begin, to: first.end, tracks: true });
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
export async function oneWorker(page, context) {
  await pickFile(page, context.music);
  await page.select('#format', 'wav');
  await page.click('#extract');
  assert.equal(await runEnded(page, 1), 'finished');
  await assertToolRun(page, context, 'wav', 'the run with one worker');
  const { made, refused } = await workers(page);
  assert.equal(made, 1);
  assert.ok(refused >= 1, 'the page never asked for a second worker');
}
