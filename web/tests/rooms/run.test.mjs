// One run with fake workers: every way it ends, the console in track order, retries, the
// integrity test's reads, the tracks encoded ahead of the verdict, and a stop at each of its
// waits. Every wait of a test is bounded: a broken run fails its test within a few turns.
import assert from 'node:assert/strict';
import { getEventListeners, setMaxListeners } from 'node:events';
import { test } from 'node:test';
import { kMessages } from '../../messages.js';
import { createPool } from '../../pool.js';
import { kFailureReasons, readForTrack, startRun } from '../../run.js';
import {
  byteAt, fakeDevice, fakeFile, fakeInfo, fakeWorld, gate, outcomeOf, recorder, tick, until,
} from './fakes.mjs';

const kTrackBytes = 60;

// A run of `format` on a file of `trackCount` tracks, with the world's workers as told.
function begin({ trackCount = 4, format = 'wav', cpus = 4, memory, size, world = {},
                 file = {}, report = {} } = {}) {
  const info = fakeInfo({ trackCount });
  const fakes = fakeWorld({ info, trackBytes: kTrackBytes, ...world });
  const pool = createPool({ newWorker: fakes.newWorker, compile: fakes.compile,
                            device: fakeDevice(cpus, memory) });
  const picked = fakeFile({ size: size ?? trackCount * kTrackBytes, ...file });
  const record = recorder();
  const formatIndex = info.formats.findIndex((each) => each.word === format);
  const run = startRun(picked, formatIndex, info, { ...record.report, ...report }, pool);
  // Every worker and every read in flight listens to the run's signal: more than node's
  // warning counts on.
  setMaxListeners(0, run.controller.signal);
  return { info, world: fakes, pool, file: picked, record, run, format: info.formats[formatIndex] };
}

const stretch = (number) => Array.from({ length: kTrackBytes },
                                       (_, i) => byteAt((number - 1) * kTrackBytes + i));
const steps = (number) => `[${number}.0][${number}.1][${number}.2]`;
const consoleOf = (info, tracks, end = '') =>
  info.banner + info.checkPrompt + 'GENUINE\n' + tracks.map(steps).join('') + end;
const upTo = (count) => Array.from({ length: count }, (_, i) => i + 1);
const bytesOf = async (blob) => [...new Uint8Array(await blob.arrayBuffer())];

// The files offered: each track's file holds its stretch of the music file once, the playlist
// is that of the tracks offered, and each file's parts hold its bytes (the zip's checksums are
// taken of them).
async function assertFiles(outcome, info, format, wholeTracks) {
  const names = outcome.files.map((file) => file.name);
  const expected = wholeTracks.map((number) => format.files[number - 1]);
  if (wholeTracks.length > 0) expected.push(info.playlistName);
  assert.deepEqual(names, expected);
  for (const number of wholeTracks) {
    const file = outcome.files[number - 1];
    assert.equal(file.track, true);
    assert.equal(file.blob.type, format.mediaType);
    assert.deepEqual(await bytesOf(file.blob), stretch(number),
                     `${file.name} holds its track once`);
  }
  if (wholeTracks.length > 0) {
    assert.equal(await outcome.files.at(-1).blob.text(), format.playlists[wholeTracks.length]);
  }
  for (const file of outcome.files) {
    assert.deepEqual(await bytesOf(new Blob(file.parts)), await bytesOf(file.blob),
                     `${file.name}: its parts are its bytes`);
  }
}

// Every worker the run was lent has ended, and none was sent anything once it had.
function assertEnded(world, where) {
  for (const worker of world.workers) {
    assert.equal(worker.terminated, true, `${where}: worker ${worker.index} was left running`);
    assert.deepEqual(worker.late, [],
                     `${where}: worker ${worker.index} was sent messages once ended`);
  }
}

// The tracks the page gave its workers, and those whose last step it was given.
const tracksGiven = (world) => world.workers.flatMap((worker) => worker.sent)
  .filter(({ data }) => data.type === kMessages.track.type).map(({ data }) => data.number);
const tracksDone = (world) => world.workers.flatMap((worker) => worker.delivered)
  .filter((data) => data.type === kMessages.steps.type && data.result !== 'more')
  .map((data) => data.number);
const described = (worker) => worker?.delivered.some((data) => data.type === kMessages.info.type);

test('a whole run: the tracks in order on the console and in their files', async () => {
  for (const format of ['wav', 'ogg']) {
    for (const cpus of [1, 3, 16]) {
      const { info, world, record, run, file, format: chosen } =
        begin({ format, cpus, trackCount: 5 });
      assert.equal(run.state, 'starting');
      const outcome = await outcomeOf(run);
      const where = `${format} on ${cpus} CPUs`;
      assert.equal(outcome.kind, 'finished', where);
      assert.equal(run.state, 'ended');
      assert.equal(outcome.check.genuine, true);
      assert.equal(record.consoleText(), consoleOf(info, upTo(5), info.closing), where);
      assert.deepEqual(record.calls.filter((c) => c[0] === 'trackDone').map((c) => c[1]),
                       upTo(5), where);
      await assertFiles(outcome, info, chosen, upTo(5));
      assertEnded(world, where);
      assert.equal(world.peakAlive, Math.min(cpus, 5), where);
      assert.deepEqual([...world.tries.values()], [1, 1, 1, 1, 1], where);
      // Each piece read is handed over to a worker, not copied.
      assert.ok(file.given.length > 5);
      assert.ok(file.given.every((buffer) => buffer.byteLength === 0),
                `${where}: a piece was copied`);
      assert.equal(getEventListeners(run.controller.signal, 'abort').length, 0,
                   `${where}: the run's signal holds listeners once it ended`);
    }
  }
});

// The later tracks done first (each waits for the one after it to end): the console still
// shows them in track order, each once.
test('tracks that end out of order are shown in track order', async () => {
  const { info, record, run, format, world } = begin({
    trackCount: 5, cpus: 5,
    world: {
      beforeStep: async (worker, number, step) => {
        if (step === 0 && number < 5) {
          await until(() => tracksDone(worker.world).includes(number + 1), `track ${number + 1}`);
        }
      },
    },
  });
  const outcome = await outcomeOf(run);
  assert.equal(outcome.kind, 'finished');
  const ended = world.delivered.filter((data) => data.type === kMessages.steps.type &&
                                                 data.result !== 'more');
  assert.deepEqual(ended.map((data) => data.number), [5, 4, 3, 2, 1], 'the tracks\' ends');
  assert.equal(record.consoleText(), consoleOf(info, upTo(5), info.closing));
  assert.deepEqual(record.calls.filter((c) => c[0] === 'trackDone').map((c) => c[1]), upTo(5));
  await assertFiles(outcome, info, format, upTo(5));
});

// Before the verdict only a format whose encode is the cost encodes ahead, on two CPUs fewer
// than the browser reports.
test('the tracks encoded ahead of the verdict: none for WAV, two CPUs left for the others', async () => {
  for (const [format, cpus, ahead] of [['wav', 8, 0], ['ogg', 8, 6], ['ogg', 6, 4], ['ogg', 2, 0],
                                       ['ogg', 3, 1]]) {
    const where = `${format} on ${cpus} CPUs`;
    const verdict = gate();
    const { run, world } = begin({ format, cpus, trackCount: 10,
                                   world: { checkGate: verdict.promise } });
    // Once every worker is the run's and every track given is done, no more is given.
    await until(() => world.workers.length === cpus && world.workers.every(described) &&
                      tracksDone(world).length === tracksGiven(world).length, where);
    assert.equal(run.state, 'checking');
    assert.deepEqual(tracksGiven(world), upTo(ahead), where);
    verdict.open();
    assert.equal((await outcomeOf(run)).kind, 'finished');
  }
});

test('a refused file: no rows, nothing of the tracks encoded ahead, no files', async () => {
  for (const format of ['wav', 'ogg']) {
    const verdict = gate();
    const { info, world, record, run } = begin({
      format, cpus: 8, world: { genuine: false, checkGate: verdict.promise },
    });
    if (format === 'ogg') await until(() => tracksDone(world).length > 0, 'a track encoded ahead');
    verdict.open();
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'refused');
    assert.deepEqual(outcome.files, []);
    assert.equal(outcome.check.genuine, false);
    assert.equal(record.consoleText(), info.banner + info.checkPrompt + 'REFUSED\n');
    assert.deepEqual(record.calls.filter((c) => c[0] !== 'console'), [], format);
    assertEnded(world, format);
  }
});

// The integrity test is handed the file in pieces of 1, 2, 4, then 8 MiB, and nothing past
// its end; a piece that cannot be read ends it as a read error.
test('the integrity test\'s pieces: the whole file once, or up to a piece that cannot be read', async () => {
  const kMiB = 1 << 20;
  const cases = [
    // file size, the piece reads fail from, the pieces handed over
    [0, Infinity, [null]],
    [1, Infinity, [1, null]],
    [3 * kMiB, Infinity, [kMiB, 2 * kMiB, null]],
    [3 * kMiB + 1, Infinity, [kMiB, 2 * kMiB, 1, null]],
    [23 * kMiB + 5, Infinity, [kMiB, 2 * kMiB, 4 * kMiB, 8 * kMiB, 8 * kMiB, 5, null]],
    [3 * kMiB, kMiB, [kMiB, 'failed']],
    [3 * kMiB, 0, ['failed']],
  ];
  for (const [size, failFrom, expected] of cases) {
    const where = `${size} bytes, reads failing from ${failFrom}`;
    const { run, world } = begin({ size, file: { failFrom, fill: false },
                                         world: { genuine: false } });
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'refused', where);
    assert.equal(outcome.check.readFailed, failFrom < size, where);
    const pieces = world.workers[0].sent.filter(({ data }) => data.type === kMessages.piece.type)
      .map(({ data: { piece } }) =>
        (piece === null ? null : piece.failed ? 'failed' : piece.byteLength));
    assert.deepEqual(pieces, expected, where);
  }
});

test('an integrity test that cannot run ends the run saying why', async () => {
  const never = new Promise(() => {});
  const cases = [
    // the check's job throws, or its worker dies saying this; what the failure says after
    // 'The test of the music file could not run: '
    [{ checkThrows: 'memory could not grow' }, null, 'memory could not grow'],
    [{ checkGate: never }, ['the tab crashed'], 'the tab crashed'],
    [{ checkGate: never }, [undefined], 'the worker stopped'],
  ];
  for (const [world, dies, said] of cases) {
    const { run, world: fakes } = begin({ world });
    if (dies) {
      await until(() => fakes.workers[0]?.sent.some(({ data }) => data.piece === null), said);
      fakes.workers[0].die(...dies);
    }
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'failed');
    assert.deepEqual(outcome.failure, {
      reason: kFailureReasons.broke, message: 'The test of the music file could not run: ' + said,
    });
    assert.deepEqual(outcome.files, []);
    assertEnded(fakes, said);
  }
});

test('a browser that cannot start a single worker: the run fails for want of one', async () => {
  for (const world of [{ cannotStart: () => true }, { startFails: () => true }]) {
    const { info, record, run } = begin({ world });
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'failed');
    assert.deepEqual(outcome.failure, { reason: kFailureReasons.noWorker });
    assert.deepEqual(outcome.files, []);
    assert.equal(record.consoleText(), info.banner);
  }
});

test('workers that cannot start: the run goes on with those that did', async () => {
  const { info, run, world, format } = begin({
    cpus: 4, trackCount: 6,
    world: { cannotStart: (index) => index === 2, startFails: (index) => index === 3 },
  });
  const outcome = await outcomeOf(run);
  assert.equal(outcome.kind, 'finished', JSON.stringify(outcome.failure));
  await assertFiles(outcome, info, format, upTo(6));
  assert.equal(world.made, 4);
  assertEnded(world, 'the run');
});

// The run's own code, report's calls among it, throws: the run ends as broken.
test('a run whose own code throws ends saying why, its workers ended', async () => {
  for (const call of ['console', 'verdict']) {
    // The console's first text, the banner, is shown before the run is lent a worker.
    const report = { [call]: (text) => {
      if (text !== fakeInfo().banner) throw new Error(`the page could not show the ${call}`);
    } };
    const { run, world } = begin({ report });
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'failed', call);
    assert.deepEqual(outcome.failure, { reason: kFailureReasons.broke,
                                        message: `the page could not show the ${call}` });
    await until(world.quiet, `${call}: the workers' last messages`);
    assertEnded(world, call);
  }
});

// A stop at each of the run's waits ends the run there: no message is sent after it, no
// worker is made after it, and every worker the run was lent ends. The spare the pool
// restocks after the run is the next run's.
test('a run stopped at any of its waits sends nothing more and ends every worker it was lent', async () => {
  const hasPiece = (worker, piece) => worker?.sent.some(({ data }) => data.piece === piece);
  // Each case, given the gate that holds it where it stops.
  const stops = (held) => [
    {
      at: 'the first lend, before the module is compiled',
      stopWhen: 'at once',
    },
    {
      at: 'the first lend, while the spare loads',
      world: { beforeLoad: () => held.promise },
      stopWhen: ({ world }) => world.workers[0]?.sent.length === 1,
    },
    {
      at: 'a later lend',
      cpus: 3,
      world: { beforeLoad: (worker) => (worker.index > 0 ? held.promise : undefined) },
      stopWhen: ({ run, world }) => run.state === 'checking' && world.workers[2]?.sent.length === 1,
    },
    {
      at: 'the check\'s reads',
      size: 20 << 20,
      file: { hold: true, fill: false },
      stopWhen: ({ run, file }) => run.state === 'checking' && file.held.length > 0,
    },
    {
      at: 'the verdict',
      world: { checkGate: held.promise },
      stopWhen: ({ world }) => hasPiece(world.workers[0], null),
    },
    {
      at: 'a track\'s read',
      cpus: 2,
      stopWhen: ({ run, file }) => {
        if (run.state === 'encoding') file.hold = true;
        return file.held.length > 0;
      },
    },
    {
      at: 'a step',
      cpus: 2,
      world: {
        beforeStep: async (worker, number, step) => (step === 1 ? held.promise : undefined),
      },
      stopWhen: ({ world }) => tracksGiven(world).length === 2 &&
        world.workers.flatMap((worker) => worker.delivered)
          .filter((data) => data.type === kMessages.steps.type).length === 2,
    },
    {
      // A worker whose error event is on its way as the run stops, with a worker idle and
      // tracks left to encode ahead: the error event changes nothing.
      at: 'a worker\'s error event',
      format: 'ogg', cpus: 8, trackCount: 3,
      world: {
        checkGate: held.promise,
        beforeStep: async (worker, number, step) => {
          const { world } = worker;
          if (number === 1 && step === 0) {
            await until(() => tracksDone(world).includes(2), 'track 2');
          }
          if (number !== 3) return undefined;
          await until(() => tracksDone(world).includes(1), 'track 1');
          setImmediate(() => world.stop());
          return 'die';
        },
      },
      stopWhen: 'by itself',
    },
  ];
  for (let index = 0; index < stops(gate()).length; index++) {
    const held = gate();
    const { at, stopWhen, ...options } = stops(held)[index];
    const { run, world, file, pool } = begin(options);
    let made = null;
    let sent = null;
    world.stop = () => {
      made = world.made;
      sent = world.workers.map((worker) => worker.sent.length);
      run.controller.abort();
    };
    if (stopWhen === 'at once') {
      world.stop();
    } else if (stopWhen !== 'by itself') {
      await until(() => stopWhen({ run, world, file }), at);
      world.stop();
    }
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'stopped', at);
    assert.deepEqual(outcome.files, [], at);
    held.open();
    file.release();
    // The released waits go on once this turn ends; then what they set going is waited for,
    // up to the last message a worker posts for it.
    await tick();
    await until(() => file.inFlight === 0 && world.quiet(), `${at}: the released waits`);
    assert.equal(world.made, made, `${at}: a worker was made after the stop`);
    assert.deepEqual(world.workers.map((worker) => worker.sent.length), sent,
                     `${at}: a worker was sent a message after the stop`);
    assertEnded(world, at);
    assert.equal(getEventListeners(run.controller.signal, 'abort').length, 0,
                 `${at}: the run's signal holds listeners once it ended`);
    pool.restock();
    await until(() => described(world.workers[made]), `${at}: the spare restocked`);
    assert.equal(world.workers[made].terminated, false, `${at}: the new spare`);
  }
});

test('the extractor\'s own error at a track: the tracks before it are offered', async () => {
  for (const failing of [1, 3]) {
    const { info, run, record, format } = begin({
      world: {
        beforeStep: async (worker, number, step) =>
          (number === failing && step === 1 ? 'tool' : undefined),
      },
    });
    const outcome = await outcomeOf(run);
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
  await until(() => run.state === 'encoding', 'the verdict');
  file.failFrom = 2 * kTrackBytes;
  const outcome = await outcomeOf(run);
  assert.equal(outcome.kind, 'failed');
  assert.deepEqual(outcome.failure, { reason: kFailureReasons.tool, number: 3 });
  await assertFiles(outcome, info, format, [1, 2]);
  assert.ok(record.consoleText().endsWith('[3 failed]'));
});

// The benchmark reads for its worker's tracks as a run does, with no signal.
test('readForTrack without a signal: the piece transferred, or none where it cannot be read', async () => {
  const world = fakeWorld({ info: fakeInfo(), trackBytes: kTrackBytes });
  const worker = world.newWorker();
  const file = fakeFile({ size: 100, failFrom: 50 });
  await readForTrack(file, worker, 10, 20);
  await readForTrack(file, worker, 60, 20);
  const [read, unread] = worker.sent;
  assert.deepEqual({ ...read.data, bytes: [...new Uint8Array(read.data.bytes)] },
                   { type: kMessages.input.type, offset: 10,
                     bytes: Array.from({ length: 20 }, (_, i) => byteAt(10 + i)) });
  assert.equal(file.given[0].byteLength, 0, 'the piece is transferred, not copied');
  assert.deepEqual(unread, { data: { type: kMessages.input.type, offset: 60, bytes: null },
                             transfer: [] });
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
    ['die', 4, 1, false],  // a worker's second track: its first one is done and stays so
    ['throw', 4, 0, false],
  ];
  for (const [how, broken, atStep, holdFirst] of cases) {
    const broke = gate();
    const where = `${how} at track ${broken}, step ${atStep}`;
    const { info, run, record, format, world } = begin({
      trackCount: 4, cpus: 3,
      world: {
        beforeStep: async (worker, number, step, tries) => {
          if (number === broken && step === atStep && tries === 1) {
            until(() => worker.terminated, 'the broken worker dropped').then(broke.open);
            return how;
          }
          if (holdFirst && number === 1 && step === 1) await broke.promise;
          return undefined;
        },
      },
    });
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'finished', `${where}: ${JSON.stringify(outcome.failure)}`);
    const tries = upTo(4).map((number) => [number, number === broken ? 2 : 1]);
    assert.deepEqual(world.tries, new Map(tries), where);
    assert.equal(record.consoleText(), consoleOf(info, upTo(4), info.closing), where);
    await assertFiles(outcome, info, format, upTo(4));
    assertEnded(world, where);
  }
});

// Tracks 2 and 3 fail in every worker that tries them: the run ends at the earlier, whichever
// failed last, with track 1 offered, while workers are left. Neither is tried a third time.
test('two tracks that cannot be made: the run ends at the earlier one', async () => {
  for (const [first, last] of [[2, 3], [3, 2]]) {
    const where = `${first} then ${last}`;
    const { info, run, format, world } = begin({
      trackCount: 6, cpus: 6,
      world: {
        beforeStep: async (worker, number, step) => {
          // Both workers given the track were dropped.
          const failedTwice = (track) => world.workers.filter((each) => each.terminated &&
            each.sent.some(({ data }) => data.type === kMessages.track.type &&
                                         data.number === track)).length === 2;
          if (number === first && step === 0) return 'throw';
          if (number === last && step === 0) {
            await until(() => failedTwice(first), where);
            return 'throw';
          }
          // Track 1 is shown only once both failed twice.
          if (number === 1 && step === 0) await until(() => failedTwice(last), where);
          return undefined;
        },
      },
    });
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'failed');
    assert.deepEqual(outcome.failure, { reason: kFailureReasons.track, number: 2,
                                        message: 'track 2 broke' });
    await assertFiles(outcome, info, format, [1]);
    assert.equal(world.tries.get(2), 2, where);
    assert.equal(world.tries.get(3), 2, where);
    assertEnded(world, where);
  }
});

// Once a track cannot be made, the run ends there: the tracks after those begun are not begun.
test('a track that cannot be made: no later track is begun', async () => {
  const lost = (worker) => worker.terminated;
  const { info, run, world, format } = begin({
    trackCount: 8, cpus: 3,
    world: {
      beforeStep: async (worker, number, step) => {
        // Track 2 breaks its worker; track 3's takes it up and breaks; then track 1 ends.
        if (number === 2 && step === 0) return 'throw';
        if (number === 3 && step === 2) await until(() => world.workers.some(lost), 'track 2 lost');
        if (number === 1 && step === 2) {
          await until(() => world.workers.filter(lost).length === 2, 'track 2 lost twice');
        }
        return undefined;
      },
    },
  });
  const outcome = await outcomeOf(run);
  assert.deepEqual(outcome.failure, { reason: kFailureReasons.track, number: 2,
                                      message: 'track 2 broke' });
  await assertFiles(outcome, info, format, [1]);
  assert.deepEqual(tracksGiven(world).sort(), [1, 2, 2, 3]);
});

// With no worker left, the track the console waits for cannot be made: the failure says what
// the last worker lost said, where it said anything. Each case says what a track's tries do at
// their first step, where it says anything.
test('no worker left: the run ends at the track the console waits for, saying why', async () => {
  const owners = new Map();  // track number → the worker given its first try
  const lost = (number) => owners.get(number)?.terminated;
  const cases = [
    // CPUs, what a try of a track does, where the run fails, what the failure says
    [1, { 1: () => ({ die: 'out of memory' }) }, 1, 'out of memory'],
    [1, { 1: () => ({ die: undefined }) }, 1, 'its worker stopped'],
    [1, { 1: () => ({ throw: '' }) }, 1, ''],
    // Track 2 breaks every worker.
    [2, { 2: () => 'die' }, 2, 'worker died in track 2'],
    // A failure that says nothing leaves the last one that did.
    [2, {
      1: () => ({ die: 'out of memory' }),
      2: async () => {
        await until(() => lost(1), 'track 1 lost');
        return { throw: '' };
      },
    }, 1, 'out of memory'],
    // Track 3 cannot be made (it failed twice), and then the console's track 2 loses the last
    // worker: the run ends at track 2.
    [3, {
      2: async (world) => {
        await until(() => world.tries.get(3) === 2 && lost(1), 'track 3 failed twice');
        return { die: 'the last one' };
      },
      3: () => 'throw',
    }, 2, 'the last one'],
  ];
  for (const [cpus, tries, failing, said] of cases) {
    owners.clear();
    const where = `${cpus} CPUs, failing at ${failing}: ${said}`;
    const { info, run, format, world } = begin({
      trackCount: 4, cpus,
      world: {
        beforeStep: async (worker, number, step) => {
          if (!owners.has(number)) owners.set(number, worker);
          return step === 0 ? tries[number]?.(worker.world) : undefined;
        },
      },
    });
    const outcome = await outcomeOf(run);
    assert.equal(outcome.kind, 'failed', where);
    assert.deepEqual(outcome.failure, { reason: kFailureReasons.track, number: failing,
                                        message: said }, where);
    await assertFiles(outcome, info, format, upTo(failing - 1));
    assertEnded(world, where);
  }
});

// A worker whose job failed and whose error event follows is lost once: the failure says what
// its job said.
test('a worker lost twice over counts once', async () => {
  let first;
  const { run, world } = begin({
    trackCount: 4, cpus: 2,
    world: {
      beforeStep: async (worker, number, step, tries) => {
        if (tries > 1 || step > 0) return undefined;
        if (number === 1) {
          first = worker;
          return { throw: 'memory could not grow', die: 'unreachable' };
        }
        await until(() => first?.errors === 1, 'the error event of track 1\'s worker');
        return { throw: '' };
      },
    },
  });
  const outcome = await outcomeOf(run);
  assert.deepEqual(outcome.failure, { reason: kFailureReasons.track, number: 1,
                                      message: 'memory could not grow' });
  assertEnded(world, 'the run');
});

test('a worker lost while another is on its way: the run waits for that one', async () => {
  for (const starts of [true, false]) {
    const start = gate();
    const { info, run, world, format } = begin({
      trackCount: 3, cpus: 2,
      world: {
        beforeLoad: (worker) => (worker.index === 1 ? start.promise : undefined),
        startFails: (index) => index === 1 && !starts,
        beforeStep: async (worker, number, step, tries) =>
          (number === 1 && tries === 1 ? { die: 'lost' } : undefined),
      },
    });
    await until(() => world.workers[0].terminated, 'the first worker lost');
    assert.equal(run.state, 'encoding', `${starts}: the run did not wait`);
    start.open();
    const outcome = await outcomeOf(run);
    if (starts) {
      assert.equal(outcome.kind, 'finished', JSON.stringify(outcome.failure));
      await assertFiles(outcome, info, format, upTo(3));
    } else {
      assert.deepEqual(outcome.failure, { reason: kFailureReasons.track, number: 1,
                                          message: 'lost' });
    }
    assertEnded(world, `${starts}`);
  }
});

test('a worker lost while idle is given no track', async () => {
  const verdict = gate();
  const { info, run, world, format } = begin({
    trackCount: 4, cpus: 3, world: { checkGate: verdict.promise },
  });
  // Once it has said what it is, the run listens to it, idle until the verdict.
  await until(() => described(world.workers[2]) && world.workers[2].listeners > 0,
              'the third worker the run\'s');
  world.workers[2].die('crashed');
  await until(() => world.workers[2].terminated, 'the idle worker lost');
  verdict.open();
  const outcome = await outcomeOf(run);
  assert.equal(outcome.kind, 'finished', JSON.stringify(outcome.failure));
  await assertFiles(outcome, info, format, upTo(4));
  assert.deepEqual(world.workers[2].sent.map(({ data }) => data.type), ['load']);
  assertEnded(world, 'the run');
});

// The read buffers a worker gives back are dropped by the page: a listener that keeps the
// message after the run's keeps no buffer.
test('a spent piece\'s buffer is dropped as the page takes it back', async () => {
  const { run, world } = begin({ cpus: 1 });
  await until(() => run.state === 'checking', 'the check');
  const spent = [];
  for (const worker of world.workers) {
    worker.addEventListener('message', ({ data }) => {
      if (data.type === kMessages.spent.type) spent.push(data.bytes);
    });
  }
  assert.equal((await outcomeOf(run)).kind, 'finished');
  assert.equal(spent.length, 5, 'the piece of the check and those of the 4 tracks given back');
  assert.deepEqual(spent.filter((bytes) => bytes !== null), []);
});

// Tracks encoded before the verdict: their rows show their figures as soon as the rows
// appear, and no figure is reported before, nor one for a track not begun.
test('the figures of the tracks encoded ahead are shown when the rows appear', async () => {
  const verdict = gate();
  const { record, run, world } = begin({
    format: 'ogg', trackCount: 6, cpus: 6,
    world: {
      checkGate: verdict.promise,
      // Tracks 1 and 3 wait at their second step, 0% done, until the rows appear.
      beforeStep: async (worker, number, step) => {
        if (step === 1 && number % 2 === 1) {
          await until(() => record.calls.some((c) => c[0] === 'verdict'), 'the rows');
        }
      },
    },
  });
  await until(() => tracksDone(world).length === 2 && world.workers.flatMap((w) => w.delivered)
    .filter((data) => data.type === kMessages.steps.type).length === 8, 'four tracks begun');
  verdict.open();
  const outcome = await outcomeOf(run);
  assert.equal(outcome.kind, 'finished');
  const verdictAt = record.calls.findIndex((c) => c[0] === 'verdict');
  assert.ok(verdictAt >= 0);
  assert.deepEqual(record.calls.slice(0, verdictAt).filter((c) => c[0] === 'figure'), [],
                   'a figure was reported before the rows');
  const atRows = record.calls.slice(verdictAt + 1, verdictAt + 5);
  assert.deepEqual(atRows, [['figure', 1, 0], ['figure', 2, 100], ['figure', 3, 0],
                            ['figure', 4, 100]]);
  assert.notEqual(record.calls[verdictAt + 5][0], 'figure');
  for (let number = 1; number <= 6; number++) {
    const own = record.calls.filter((c) => c[0] === 'figure' && c[1] === number).map((c) => c[2]);
    assert.equal(own.at(-1), 100, `track ${number}'s row: ${own}`);
  }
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
  const outcome = await outcomeOf(run);
  assert.equal(world.workers[0].checkedBytes, size, 'the whole file reached the test');
  assert.equal(outcome.check.size, size);
  assert.ok(mostAhead <= 4, `${mostAhead} pieces were read ahead of the test`);
  assert.ok(mostAhead >= 2, 'the reads are not overlapped');
  const pieces = world.workers[0].sent.filter(({ data }) => data.type === 'piece');
  // The first pieces small, so that the digest starts soon, then 8 MiB.
  const sizes = pieces.slice(0, -1).map(({ data }) => data.piece.byteLength >> 20);
  assert.deepEqual(sizes.slice(0, 5), [1, 2, 4, 8, 8]);
  assert.ok(sizes.every((mib) => mib <= 8));
  assert.ok(file.given.every((buffer) => buffer.byteLength === 0), 'a piece was copied');
  assert.equal(pieces.at(-1).data.piece, null);
});
