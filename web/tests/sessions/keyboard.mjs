// The session of one run with the keyboard alone (cases.mjs sets its viewport, 390 px wide).
import assert from 'node:assert/strict';
import { kStepTimeoutMs } from '../common.mjs';
import {
  asksBeforeLeaving, consoleText, focused, pickFile, runEnded, runStarts, tabTo,
} from '../driving.mjs';
import { assertSameFile, downloaded, statedSize, unzipped } from '../files.mjs';
import {
  assertAccessibleAtSizes, assertAccessibleDragging, assertRowsLaidOut, assertScheme,
} from '../page_checks.mjs';

// At 390×844, with the keyboard alone: the file through the chooser, the format, Extract; at
// the end one track's link and the zip reached and downloaded; the rows laid out without
// overlap. Leaving the page makes the browser ask while a file is neither downloaded nor in
// the zip downloaded. The page in the browser's colour scheme (cases.mjs asks for the dark
// one), accessible after the run at a phone's size and a laptop's, and with a file dragged
// over it.
export async function keyboard(page, context) {
  assert.equal(await asksBeforeLeaving(page), false, 'leaving before a run');
  await tabTo(page, '#music');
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
    await pickFile(page, context.music);
  }
  await page.waitForFunction(() => !document.getElementById('extract').disabled,
                             { timeout: kStepTimeoutMs });
  await tabTo(page, '#format');
  const formatNow = () => page.$eval('#format', (e) => e.value);
  assert.equal(await formatNow(), 'wav');
  await page.keyboard.press('ArrowDown');
  assert.equal(await formatNow(), 'ogg', 'ArrowDown on the format');
  await page.keyboard.press('ArrowUp');
  assert.equal(await formatNow(), 'wav', 'ArrowUp on the format');
  await tabTo(page, '#extract');
  await page.keyboard.press('Enter');
  assert.equal(await runEnded(page, 1), 'finished');
  const [started] = await runStarts(page);
  assert.equal(started.focus, 'stop', 'focus as the run started');
  assert.equal(await focused(page), 'results-heading');
  assert.equal(await asksBeforeLeaving(page), true, 'leaving with no file downloaded');

  const wav = context.expected('wav');
  const first = wav.trackNames[0];
  await tabTo(page, `#files a[download="${first}"]`);
  const bytes = await statedSize(page, first);
  await page.keyboard.press('Enter');
  assertSameFile(first, await downloaded(context.downloads, first, bytes), wav.file(first));
  assert.equal(await asksBeforeLeaving(page), true, 'leaving with one file downloaded');
  await tabTo(page, '#zip', 'Shift+Tab');
  const zipName = await page.$eval('#zip', (a) => a.getAttribute('download'));
  await page.keyboard.press('Enter');
  const zipped = unzipped(await downloaded(context.downloads, zipName));
  assert.deepEqual(Object.keys(zipped).sort(), wav.names);
  for (const name of wav.names) assertSameFile(name, zipped[name], wav.file(name));
  assert.equal(await asksBeforeLeaving(page), false, 'leaving with the zip downloaded');
  assert.equal(await consoleText(page), wav.screen);
  await assertRowsLaidOut(page);
  await assertScheme(page, context.scheme);
  await assertAccessibleAtSizes(page, `after a run in the ${context.scheme} scheme`);
  await assertAccessibleDragging(page, `in the ${context.scheme} scheme`);
}
