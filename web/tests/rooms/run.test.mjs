// One run with fake workers: every way it ends, the console in track order, retries, the
// integrity test's reads, the tracks encoded ahead of the verdict.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createPool } from '../../pool.js';
import { kFailureReasons, startRun } from '../../run.js';
import { byteAt, fakeDevice, fakeFile, fakeInfo, fakeWorld, recorder } from './fakes.mjs';

const kTrackBytes = 60;
const tick = () => new Promise((resolve) => setImmediate(resolve));
const ticks = async (count) => {
  for (let i = 0; i < count; i++) await tick();
};

// A run of `format` on a file of `trackCount` tracks, with the world's workers as told.
function begin({ trackCount = 4, format = 'wav', cpus = 4, memory, size, world = {},
                 file = {} } = {}) {
  const info = fakeInfo({ trackCount });
  const fakes = fakeWorld({ info, trackBytes: kTrackBytes, ...world });
  const pool = createPool({ newWorker: fakes.newWorker, compile: fakes.compile,
                            device: fakeDevice(cpus, memory) });
  const picked = fakeFile({ size: size ?? trackCount * kTrackBytes, ...file });
  const record = recorder();
  const formatIndex = info.formats.findIndex((each) => each.word === format);
  const run = startRun(picked, formatIndex, info, record.report, pool);
  return { info, world: fakes, pool, file: picked, record, run, format: info.formats[formatIndex] };
}

const stretch = (number) => Array.from({ length: kTrackBytes },
                                       (_, i) => byteAt((number - 1) * kTrackBytes + i));
const steps = (number) => `[${number}.0][${number}.1][${number}.2]`;
const consoleOf = (info, tracks, end = '') =>
  info.banner + info.checkPrompt + 'GENUINE\n' + tracks.map(steps).join('') + end;

// The files offered: each track's file holds its stretch of the music file once, and the
// playlist is that of the tracks offered.
async function assertFiles(outcome, info, format, wholeTracks) {
  const names = outcome.files.map((file) => file.name);
  const expected = wholeTracks.map((number) => format.files[number - 1]);
  if (wholeTracks.length > 0) expected.push(info.playlistName);
  assert.deepEqual(names, expected);
  for (const number of wholeTracks) {
    const file = outcome.files[number - 1];
    assert.equal(file.track, true);
    assert.equal(file.blob.type, format.mediaType);
    assert.deepEqual([...new Uint8Array(await file.blob.arrayBuffer())], stretch(number),
                     `${file.name} holds its track once`);
  }
  if (wholeTracks.length > 0) {
    assert.equal(await outcome.files.at(-1).blob.text(), format.playlists[wholeTracks.length]);
  }
}

const upTo = (count) => Array.from({ length: count }, (_, i) => i + 1);

test('a whole run: the tracks in order on the console and in their files', async () => {
  for (const format of ['wav', 'ogg']) {
    for (const cpus of [1, 3, 16]) {
      const { info, world, record, run, format: chosen } = begin({ format, cpus, trackCount: 5 });
      assert.equal(run.state, 'starting');
      const outcome = await run.outcome;
      const where = `${format} on ${cpus} CPUs`;
      assert.equal(outcome.kind, 'finished', where);
      assert.equal(run.state, 'ended');
      assert.equal(outcome.check.genuine, true);
      assert.equal(record.consoleText(), consoleOf(info, upTo(5), info.closing), where);
      assert.deepEqual(record.calls.filter((c) => c[0] === 'trackDone').map((c) => c[1]),
                       upTo(5), where);
      await assertFiles(outcome, info, chosen, upTo(5));
      assert.equal(world.alive().length, 0, `${where}: every worker lent ended with the run`);
      assert.equal(world.peakAlive, Math.min(cpus, 5), where);
    }
  }
});

// The later tracks done first: the console still shows them in track order, each once.
test('tracks that end out of order are shown in track order', async () => {
  const { info, record, run, format } = begin({
    trackCount: 5, cpus: 5,
    world: { beforeStep: async (worker, number) => ticks((5 - number) * 4) },
  });
  const outcome = await run.outcome;
  assert.equal(outcome.kind, 'finished');
  assert.equal(record.consoleText(), consoleOf(info, upTo(5), info.closing));
  assert.deepEqual(record.calls.filter((c) => c[0] === 'trackDone').map((c) => c[1]), upTo(5));
  await assertFiles(outcome, info, format, upTo(5));
});

// Before the verdict only a format whose encode is the cost encodes ahead, on two CPUs fewer
// than the browser reports.
test('the tracks encoded ahead of the verdict: none for WAV, two CPUs left for the others', async () => {
  for (const [format, cpus, ahead] of [['wav', 8, 0], ['ogg', 8, 6], ['ogg', 6, 4], ['ogg', 2, 0],
                                       ['ogg', 3, 1]]) {
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const { run, world } = begin({ format, cpus, trackCount: 10, world: { checkGate: gate } });
    await ticks(100);
    assert.equal(run.state, 'checking');
    assert.equal(world.tries.size, ahead, `${format} on ${cpus} CPUs`);
    release();
    assert.equal((await run.outcome).kind, 'finished');
  }
});

test('a refused file: no rows, nothing of the tracks encoded ahead, no files', async () => {
  for (const format of ['wav', 'ogg']) {
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const { info, world, record, run } = begin({
      format, cpus: 8, world: { genuine: false, checkGate: gate },
    });
    await ticks(60);  // the tracks encoded ahead are done by now
    if (format === 'ogg') assert.ok(world.tries.size > 0, 'no track was encoded ahead');
    release();
    const outcome = await run.outcome;
    assert.equal(outcome.kind, 'refused');
    assert.deepEqual(outcome.files, []);
    assert.equal(outcome.check.genuine, false);
    assert.equal(record.consoleText(), info.banner + info.checkPrompt + 'REFUSED\n');
    assert.deepEqual(record.calls.filter((c) => c[0] !== 'console'), [], format);
    assert.equal(world.alive().length, 0);
  }
});

test('a file that cannot be read to the end is refused as a read error', async () => {
  const { run, world } = begin({ size: 3 << 20, file: { failFrom: 1 << 20, fill: false } });
  const outcome = await run.outcome;
  assert.equal(outcome.kind, 'refused');
  assert.equal(outcome.check.readFailed, true);
  const pieces = world.workers[0].sent.filter(({ data }) => data.type === 'piece');
  assert.deepEqual(pieces.at(-1).data.piece, { failed: true });
});

test('an integrity test whose job throws ends the run saying why', async () => {
  const { run } = begin({ world: { checkThrows: 'memory could not grow' } });
  const outcome = await run.outcome;
  assert.equal(outcome.kind, 'failed');
  assert.deepEqual(outcome.failure, {
    reason: kFailureReasons.broke,
    message: 'The test of the music file could not run: memory could not grow',
  });
  assert.deepEqual(outcome.files, []);
});

test('a browser that cannot start a single worker: the run fails for want of one', async () => {
  for (const world of [{ cannotStart: () => true }, { startFails: () => true }]) {
    const { info, record, run } = begin({ world });
    const outcome = await run.outcome;
    assert.equal(outcome.kind, 'failed');
    assert.deepEqual(outcome.failure, { reason: kFailureReasons.noWorker });
    assert.deepEqual(outcome.files, []);
    assert.equal(record.consoleText(), info.banner);
  }
});

test('Stop: the run ends as stopped, with nothing kept and every worker ended', async () => {
  for (const at of ['starting', 'checking', 'encoding']) {
    const { world, run } = begin({ trackCount: 6, cpus: 3 });
    while (run.state !== at) await tick();
    if (at === 'encoding') await ticks(5);
    run.controller.abort();
    const outcome = await run.outcome;
    assert.equal(outcome.kind, 'stopped', at);
    assert.deepEqual(outcome.files, []);
    await ticks(5);
    assert.equal(world.alive().length, 0, at);
  }
});

test('the extractor\'s own error at a track: the tracks before it are offered', async () => {
  for (const failing of [1, 3]) {
    const { info, run, record, format } = begin({
      world: { beforeStep: async (worker, number, step) => (number === failing && step === 1 ? 'tool' : undefined) },
    });
    const outcome = await run.outcome;
    assert.equal(outcome.kind, 'failed');
    assert.deepEqual(outcome.failure, { reason: kFailureReasons.tool, number: failing });
    await assertFiles(outcome, info, format, upTo(failing - 1));
    assert.equal(record.consoleText(),
                 consoleOf(info, upTo(failing - 1)) + `[${failing}.0][${failing} failed]`);
  }
});

// A piece a track asks for that can no longer be read (the file changed after the test) is
// given as none, and the track fails as the extractor says.
test('a track whose piece cannot be read ends the run at that track', async () => {
  const { info, run, file, format, record } = begin({ trackCount: 4 });
  while (run.state !== 'encoding') await tick();
  file.failFrom = 2 * kTrackBytes;
  const outcome = await run.outcome;
  assert.equal(outcome.kind, 'failed');
  assert.deepEqual(outcome.failure, { reason: kFailureReasons.tool, number: 3 });
  await assertFiles(outcome, info, format, [1, 2]);
  assert.ok(record.consoleText().endsWith('[3 failed]'));
});

// A worker that breaks is dropped and its track given again: the retry's steps replace what
// the broken worker sent, and the console shows each step once.
test('a track retried after its worker broke holds each step once, shown once', async () => {
  const cases = [
    // how it breaks, the track, at which step, whether track 1 is held until then
    ['throw', 2, 1, true],  // midway through a track the console has not reached
    ['die', 2, 2, true],
    ['throw', 1, 2, false],  // after the console showed some of its steps
    ['die', 1, 1, false],
    ['throw', 3, 0, false],  // before any step
  ];
  for (const [how, broken, atStep, holdFirst] of cases) {
    let brokeOff;
    const broke = new Promise((resolve) => {
      brokeOff = resolve;
    });
    const where = `${how} at track ${broken}, step ${atStep}`;
    const { info, run, record, format, world } = begin({
      trackCount: 4, cpus: 3,
      world: {
        beforeStep: async (worker, number, step, tries) => {
          if (number === broken && step === atStep && tries === 1) {
            ticks(3).then(brokeOff);
            return how;
          }
          if (holdFirst && number === 1 && step === 1) await broke;
          return undefined;
        },
      },
    });
    const outcome = await run.outcome;
    assert.equal(outcome.kind, 'finished', `${where}: ${JSON.stringify(outcome.failure)}`);
    assert.equal(world.tries.get(broken), 2, where);
    assert.equal(record.consoleText(), consoleOf(info, upTo(4), info.closing), where);
    await assertFiles(outcome, info, format, upTo(4));
  }
});

// Tracks 2 and 3 fail in every worker that tries them: the run ends at the earlier, whichever
// failed last, with track 1 offered, while workers are left.
test('two tracks that cannot be made: the run ends at the earlier one', async () => {
  for (const [first, last] of [[2, 3], [3, 2]]) {
    const { info, run, format, world } = begin({
      trackCount: 6, cpus: 6,
      world: {
        beforeStep: async (worker, number, step, tries) => {
          if (number === first && step === 0) return 'throw';
          if (number === last && step === 0) {
            while ((world.tries.get(first) || 0) < 2) await tick();
            await ticks(10);
            return 'throw';
          }
          // Track 1 is shown only once both failed twice.
          if (number === 1 && step === 0) {
            while ((world.tries.get(last) || 0) < 2) await tick();
            await ticks(10);
          }
          return undefined;
        },
      },
    });
    const outcome = await Promise.race([run.outcome, ticks(2000).then(() => 'still running')]);
    assert.notEqual(outcome, 'still running', `${first} then ${last}: the run never ended`);
    assert.equal(outcome.kind, 'failed');
    assert.deepEqual(outcome.failure, { reason: kFailureReasons.track, number: 2,
                                        message: 'track 2 broke' });
    await assertFiles(outcome, info, format, [1]);
    assert.ok(world.alive().length === 0, 'the workers left ended with the run');
  }
});

test('no worker left: the run ends at the track the console waits for, saying why', async () => {
  const { run } = begin({
    trackCount: 4, cpus: 2,
    world: { beforeStep: async (worker, number) => (number >= 2 ? 'die' : undefined) },
  });
  const outcome = await Promise.race([run.outcome, ticks(2000).then(() => 'still running')]);
  assert.notEqual(outcome, 'still running');
  assert.equal(outcome.kind, 'failed');
  assert.equal(outcome.failure.reason, kFailureReasons.track);
  assert.equal(outcome.failure.number, 2);
  assert.match(outcome.failure.message, /^worker died in track [234]$/);
});

// The integrity test's reads: a few in flight, however large the file, and the whole file
// handed over in order.
test('the integrity test reads a few pieces ahead, never the whole file at once', async () => {
  const size = 111_809_812;
  let checker = null;
  let mostAhead = 0;
  const { run, file, world } = begin({
    trackCount: 4, size, file: { fill: false },
    world: { genuine: false },  // the fake's tracks cover only their own stretch
  });
  file.onRead = () => {
    checker ??= world.workers[0];
    mostAhead = Math.max(mostAhead, file.reads - checker.piecesTaken);
  };
  const outcome = await run.outcome;
  assert.equal(world.workers[0].checkedBytes, size, 'the whole file reached the test');
  assert.equal(outcome.check.size, size);
  assert.ok(mostAhead <= 4, `${mostAhead} pieces were read ahead of the test`);
  assert.ok(mostAhead >= 2, 'the reads are not overlapped');
  const pieces = world.workers[0].sent.filter(({ data }) => data.type === 'piece');
  // The first pieces small, so that the digest starts soon, then 8 MiB.
  const sizes = pieces.slice(0, -1).map(({ data }) => data.piece.byteLength >> 20);
  assert.deepEqual(sizes.slice(0, 5), [1, 2, 4, 8, 8]);
  assert.ok(sizes.every((mib) => mib <= 8));
  for (const { data, transfer } of pieces.slice(0, -1)) {
    assert.deepEqual(transfer, [data.piece], 'each piece is transferred, not copied');
  }
  assert.equal(pieces.at(-1).data.piece, null);
});

// Tracks encoded before the verdict: their rows show their figures as soon as the rows
// appear, and no figure is reported before.
test('the figures of the tracks encoded ahead are shown when the rows appear', async () => {
  let release;
  const gate = new Promise((resolve) => {
    release = resolve;
  });
  const { record, run, world } = begin({
    format: 'ogg', trackCount: 6, cpus: 6, world: { checkGate: gate },
  });
  while ((world.tries.size < 3)) await tick();
  await ticks(60);
  release();
  const outcome = await run.outcome;
  assert.equal(outcome.kind, 'finished');
  const verdictAt = record.calls.findIndex((c) => c[0] === 'verdict');
  assert.ok(verdictAt >= 0);
  const figures = record.calls.map((c, at) => ({ c, at })).filter(({ c }) => c[0] === 'figure');
  assert.ok(figures.every(({ at }) => at > verdictAt), 'a figure was reported before the rows');
  for (let number = 1; number <= 6; number++) {
    const own = figures.filter(({ c }) => c[1] === number).map(({ c }) => c[2]);
    assert.equal(own.at(-1), 100, `track ${number}'s row: ${own}`);
  }
});
