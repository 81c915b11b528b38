// The cases of one run in a format (cases.mjs): the reference music file extracted, a copy with
// one byte changed, and one cut short on disk during the run. Each run returns what it saw
// ({ screen, links, started }), which the checks after it are given; a check may add to it
// what it read (`files`, the downloads) for those after it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  copyFileSync, mkdirSync, readFileSync, statSync, truncateSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { env, kPageTimeoutMs, kStepTimeoutMs } from './common.mjs';
import {
  consoleOkCount, consoleText, holdReads, pickFile, releaseReads, runEnded, runStarts,
} from './driving.mjs';
import {
  assertFirstTracksOffered, assertToolRun, assertZipDates, downloaded, linkNames, screenOf,
  unzipped,
} from './files.mjs';
import { moduleFacts } from './module_facts.mjs';
import { assertRowsGrew, watchRows } from './page_checks.mjs';
import { assertLetGo, assertMediaTypes, assertPlayers } from './players.mjs';

// ---- The runs -------------------------------------------------------------------------------

// The music file picked, the case's format chosen, Extract; `during` acts once the run started.
export async function extract(page, context, during = async () => {}) {
  await pickFile(page, context.music);
  await page.select('#format', context.format);
  await watchRows(page);
  const started = new Date();
  await page.click('#extract');
  await during();
  await runEnded(page, 1, kPageTimeoutMs);
  return { screen: await consoleText(page), links: await linkNames(page), started };
}

export async function extractDamaged(page, context) {
  const bytes = readFileSync(context.music);
  bytes[bytes.length >> 1] ^= 0x01;
  writeFileSync(context.music, bytes);
  return extract(page, context);
}

// The file loses its second half once the tracks wholly before the cut are on the console.
// Until then every read a worker asks for from the start of the track the cut falls in is
// held: none of what the file loses has been read, however many tracks the workers are ahead.
export async function extractCutShort(page, context) {
  const cut = statSync(context.music).size >> 1;
  const { spans } = await moduleFacts();
  const before = spans.findLastIndex(({ begin }) => begin <= cut);
  await holdReads(page, { from: spans[before].begin, tracks: true });
  return extract(page, context, async () => {
    await consoleOkCount(page, 1 + before, kPageTimeoutMs);  // the integrity test and those
    truncateSync(context.music, cut);
    await releaseReads(page);
  });
}

// What a console tool prints when it fails on a file, named as the page names it.
function failingRun(tool, format, dir) {
  try {
    execFileSync(tool, [format, 'music.dat'], { cwd: dir, encoding: 'latin1' });
  } catch (error) {
    return error.stdout;
  }
  return '';
}

// ---- A damaged file -------------------------------------------------------------------------

// Refused as the console tool refuses the same file, with no links and no zip.
export async function assertRefusedAsTool(page, context, run) {
  const out = failingRun(env('GR_TOOL'), context.format, context.musicDir);
  assert.ok(out.includes('Failed!'), 'the console tool accepted the damaged file');
  assert.equal(run.screen, screenOf(out));
  assert.deepEqual(run.links, []);
  assert.equal(await page.$eval('#zip', (e) => e.hidden), true);
}

// ---- A file cut short during the run --------------------------------------------------------

// The console tool's read error at the track where the console tool meets it on the cut file,
// after the console tool's own lines, and the tracks finished before it offered with a
// playlist of them.
export async function assertReadErrorAsTool(page, context, run) {
  const expected = context.expected(context.format);
  const lines = run.screen.split('\n');
  const expectedLines = expected.screen.split('\n');
  // Where the console tool stops on a read error, and the last line's text.
  const cut = join(context.scratch, 'cut');
  mkdirSync(cut);
  copyFileSync(context.referenceMusic, join(cut, 'music.dat'));
  truncateSync(join(cut, 'music.dat'), statSync(context.referenceMusic).size >> 1);
  const tool = screenOf(failingRun(env('GR_PROBE'), context.format, cut)).split('\n');
  assert.match(tool.at(-1), /ERROR/, 'the console tool read the cut file without an error');
  assert.equal(lines.at(-1), tool.at(-1));
  // The track both fail at, and every line before it the console tool's own.
  const at = expectedLines.findIndex(
    (line) => line.endsWith('OK!') && tool.at(-2).startsWith(line.slice(0, -'OK!'.length)));
  assert.ok(at > 0, `no track of the console tool's run starts like "${tool.at(-2)}"`);
  const failing = expectedLines[at].slice(0, -'OK!'.length).trimEnd();
  assert.ok(lines.at(-2).startsWith(failing),
            `the page failed at "${lines.at(-2)}", the console tool at "${tool.at(-2)}"`);
  assert.deepEqual(lines.slice(0, -2), expectedLines.slice(0, at));
  const whole = expected.trackNames.filter((name) => lines.slice(0, at).some(
    (line) => line.includes(`"${name}"`))).length;
  assert.ok(whole >= 1, 'no track finished before the read error');
  await assertFirstTracksOffered(page, context, expected, whole, 'after the read error');
}

// ---- The reference file ---------------------------------------------------------------------

// The console and every file are the console tool's; the rows grew as they should, each track
// has its player, and its Blob its media type.
export async function assertOfferedAsTool(page, context, run) {
  const { names, trackNames } = context.expected(context.format);
  assert.deepEqual([...run.links].sort(), names);
  await assertRowsGrew(page, trackNames);
  await assertPlayers(page, context.format, trackNames);
  run.files = await assertToolRun(page, context, context.format, 'the run');
  await assertMediaTypes(page, context.format, trackNames);
}

// The zip holds the files of the links, dated in local time between the run's start and now.
export async function assertZipped(page, context, run) {
  const { names } = context.expected(context.format);
  const zipName = await page.$eval('#zip', (a) => a.getAttribute('download'));
  await page.click('#zip');
  const zip = await downloaded(context.downloads, zipName);
  // Dated in local time, the browser's the same as this process's.
  assert.equal(await page.evaluate(() => new Date().getTimezoneOffset()),
               new Date().getTimezoneOffset());
  assertZipDates(zip, run.started, new Date());
  const zipped = unzipped(zip);
  assert.deepEqual(Object.keys(zipped).sort(), names);
  for (const name of names) assert.ok(zipped[name].equals(run.files[name]), `zip: ${name}`);
}

// The folder writer, on the origin's private folder (a folder picker cannot be driven), where
// the browser can write files and the page is served: files of the same names are replaced.
export async function assertWrittenToFolder(page, context, run) {
  const writesFiles = await page.evaluate(
    () => 'FileSystemFileHandle' in window && 'createWritable' in FileSystemFileHandle.prototype);
  if (context.origin !== 'http' || !writesFiles) return;
  const { names } = context.expected(context.format);
  const hashes = await page.evaluate(async (stale) => {
    const folder = await navigator.storage.getDirectory();
    const old = await (await folder.getFileHandle(stale, { create: true })).createWritable();
    await old.write(new Uint8Array(300000000 >> 8).fill(7));
    await old.close();
    const written = await window.grMusic.saveInto(folder);
    const result = {};
    for (const name of written) {
      const bytes = await (await (await folder.getFileHandle(name)).getFile()).arrayBuffer();
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      result[name] = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
    }
    return result;
  }, names[0]);
  const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
  assert.deepEqual(Object.keys(hashes).sort(), names);
  for (const name of names) assert.equal(hashes[name], sha256(run.files[name]), name);
}

// The same file again in the same page: the first run's files are withdrawn as it starts, and
// their addresses no longer serve them; the second run ends too, with one link per file, the
// same files.
export async function assertRunAgain(page, context) {
  const { names, trackNames } = context.expected(context.format);
  const firstUrls = await page.$$eval('#files a', (as) => as.map((a) => [a.download, a.href]));
  await page.click('#extract');
  await runEnded(page, 2, kStepTimeoutMs);
  const starts = await runStarts(page);
  assert.equal(starts[1].links, 0, 'files offered as the second run started');
  const linked = await page.$$eval('#files a', (as) => as.map((a) => a.download));
  assert.deepEqual(linked.sort(), names, 'the links after the second run');
  const withdrawn = firstUrls.filter(([name]) => trackNames.includes(name)).map(([, u]) => u);
  context.willTry(withdrawn);
  await assertLetGo(page, context.format, withdrawn);
  await assertToolRun(page, context, context.format, 'the second run');
}
