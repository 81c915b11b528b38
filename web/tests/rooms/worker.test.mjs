// The worker's jobs (worker.js) in node: serve() and handle() with a fake `self` and the fake
// GrMusic module (fakes.mjs), which digests with node's SHA-1 and "encodes" a track by copying
// what it reads.
// What the worker posts is delivered as a browser delivers it (cloned, transferred buffers
// moved out of the worker). Every wait is bounded: a broken worker fails its test at once.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { kMessages, kStepResults, message } from '../../messages.js';
import { encodeTrack, handle, kTrackStages, serve } from '../../worker.js';
import { fakeDigestOf, fakeGrMusic, fakeMusic, kFakeTrackBytes } from './fake_module.mjs';
import { assertMessage, tick, until } from './fakes.mjs';

const kTrackBytes = kFakeTrackBytes;
const kFinishMs = 37;  // what the fake clock moves on while the module ends the integrity test
const fileBytes = fakeMusic;
const accepted = fakeDigestOf(fileBytes(0, 2 * kTrackBytes), 2 * kTrackBytes);
let now = 1000;  // the clock performance.now() reads, where a test puts it there

// A wasm module of one function, answer(), that returns 35 plus what its import env.seven()
// returns: the worker instantiates the one the page compiled, with the module's imports.
const kWasm = new WebAssembly.Module(Uint8Array.from([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7f,  // type 0: () -> i32
  0x02, 0x0d, 0x01, 0x03, 0x65, 0x6e, 0x76, 0x05, 0x73, 0x65, 0x76, 0x65, 0x6e, 0x00, 0x00,
  0x03, 0x02, 0x01, 0x00,  // function 1 of type 0
  0x07, 0x0a, 0x01, 0x06, 0x61, 0x6e, 0x73, 0x77, 0x65, 0x72, 0x00, 0x01,
  0x0a, 0x09, 0x01, 0x07, 0x00, 0x10, 0x00, 0x41, 0x23, 0x6a, 0x0b,  // seven() + 35
]));
// What the next instance of the module is made with.
const madeWith = (reference) => ({ reference, onCheckFinish: () => { now += kFinishMs; } });
let moduleMade = madeWith(1);
// As a modularized Emscripten module in a worker built from the page: there is no file to
// fetch its wasm from, so it waits for the instance its instantiateWasm option gives it.
globalThis.GrMusic = async (options) => {
  assert.equal(typeof options?.instantiateWasm, 'function', 'the module is given its wasm');
  const instance = await new Promise((resolve) => {
    options.instantiateWasm({ env: { seven: () => 7 } }, resolve);
  });
  assert.equal(instance.exports.answer(), 42, 'the page\'s wasm, with the module\'s imports');
  return fakeGrMusic(moduleMade);
};

// The worker's global scope: what it posts is kept as the page receives it. The page answers
// each read with `answer(offset, count)` (an ArrayBuffer, or null where it cannot read it),
// one turn of the event loop later, as long as the file's tests run.
const posted = [];
const errors = [];  // what the worker's message handler threw at the page's answers
let answer = (offset, count) => fileBytes(offset, offset + count).buffer;
let answering = true;
after(() => {
  answering = false;
});
globalThis.self = globalThis;
globalThis.postMessage = (data, transfer = []) => {
  const delivered = structuredClone(data, { transfer });  // throws on what cannot be moved
  assertMessage('worker', delivered);  // one of the table's, with exactly its fields
  posted.push({ data: delivered, left: data.bytes?.byteLength ?? 0 });  // what the worker kept
  if (delivered.type === kMessages.read.type && answering) {
    const bytes = answer(delivered.offset, delivered.count);
    setImmediate(() => {
      try {
        const { offset } = delivered;
        self.onmessage({ data: message(kMessages.input.type, { offset, bytes }) });
      } catch (error) {
        errors.push(error);
      }
    });
  }
};

const finished = new Set();  // the jobs the worker's handler has come to the end of
serve(async (job) => {
  try {
    if (job.type === 'throw') throw new Error(`job ${job.number} threw`);
    return await handle(job);
  } finally {
    finished.add(job);
  }
});
const send = (data) => self.onmessage({ data });
const postedSince = (start) => posted.slice(start).map(({ data }) => data);

// Waits until `done()` holds, failing the test within the turns a test waits.
const within = (done, what) => until(done, `the worker never ${what}`);

// The promise's outcome, once it settles within the turns a test waits.
async function settled(promise, what) {
  let done = false;
  const outcome = promise.finally(() => {
    done = true;
  });
  await within(() => done, what);
  return outcome;
}

// Sends the jobs and waits for the worker to come to the end of the last: what it posted.
async function run(...jobs) {
  const start = posted.length;
  for (const job of jobs) send(job);
  await within(() => finished.has(jobs.at(-1)), `ended the job "${jobs.at(-1).type}"`);
  await tick();  // a failed job's message follows its end
  assert.deepEqual(errors, []);
  return postedSince(start);
}

const load = () => run(message(kMessages.load.type, { wasm: kWasm }));

test('load: the worker instantiates the page\'s wasm and says what the module says', async () => {
  for (const [accepts, reference] of [[1, true], [0, false]]) {
    moduleMade = madeWith(accepts);
    const list = (word) => ['', `1 Track.${word}\n`, `1 Track.${word}\n2 Track.${word}\n`];
    assert.deepEqual(await load(), [message(kMessages.info.type, { info: {
      banner: 'BANNER', checkPrompt: 'PROMPT', closing: 'CLOSING', digest: accepted, reference,
      musicBytes: 2 * kTrackBytes, playlistName: 'list.m3u', trackCount: 2,
      formats: [
        { word: 'wav', mediaType: 'audio/wav', encodesAhead: false,
          files: ['1 Track.wav', '2 Track.wav'], playlists: list('wav') },
        { word: 'ogg', mediaType: 'audio/ogg', encodesAhead: true,
          files: ['1 Track.ogg', '2 Track.ogg'], playlists: list('ogg') },
      ],
    } })], `the module says ${accepts}`);
  }
  moduleMade = madeWith(1);
});

// The integrity test: pieces of any size digested in order, each given back to the page (its
// buffer moved back out of the worker) as soon as it is digested, before the verdict. The
// pieces come one at a time or all before the job starts.
test('the integrity test digests the pieces and gives each back once digested', async (t) => {
  t.mock.method(performance, 'now', () => now);
  const cuts = [0, 1, 65, 65, 129, 200];  // pieces of 1, 64, 0, 64 and 71 bytes
  const other = fileBytes(0, 200);
  other[150] ^= 1;
  const cases = [
    { name: 'the file, a piece at a time', bytes: fileBytes(0, 200), paced: true, end: null,
      genuine: true, text: 'GENUINE', computed: accepted },
    { name: 'the file, all at once', bytes: fileBytes(0, 200), paced: false, end: null,
      genuine: true, text: 'GENUINE', computed: accepted },
    { name: 'another file', bytes: other, paced: true, end: null,
      genuine: false, text: 'not the music file', computed: fakeDigestOf(other, 200) },
    { name: 'a read that failed', bytes: fileBytes(0, 200), paced: true, end: { failed: true },
      genuine: false, text: 'could not read music.dat', computed: '' },
  ];
  for (const { name, bytes, paced, end, genuine, text, computed } of cases) {
    const start = posted.length;
    const job = message(kMessages.check.type, { size: 200, name: 'music.dat' });
    send(job);
    const pieces = cuts.slice(1).map((cut, i) => bytes.slice(cuts[i], cut).buffer);
    const kept = pieces.map((piece) => [...new Uint8Array(piece)]);
    for (const piece of pieces) {
      send(message(kMessages.piece.type, { piece }));
      if (paced) await tick();
    }
    send(message(kMessages.piece.type, { piece: end }));
    await within(() => finished.has(job), `ended the integrity test of ${name}`);
    const mine = postedSince(start);
    assert.deepEqual(mine.at(-1), message(kMessages.checked.type, {
      genuine, text, computed, readFailed: end !== null, size: 200, ms: kFinishMs,
    }), name);
    assert.deepEqual(mine.slice(0, -1).map((data) => [data.type, [...new Uint8Array(data.bytes)]]),
                     kept.map((piece) => [kMessages.spent.type, piece]), name);
    assert.ok(pieces.every((piece) => piece.byteLength === 0), 'the pieces are moved back');
  }
});

test('for the benchmark, the whole file in memory, digested by the integrity test', async (t) => {
  t.mock.method(performance, 'now', () => now);
  const file = new Blob([fileBytes(0, 200)]);
  const mine = await run(message(kMessages.digestMemory.type, { file }));
  assert.deepEqual(mine.filter((data) => data.type !== kMessages.spent.type),
                   [message(kMessages.digested.type, { ms: kFinishMs, computed: accepted })]);
});

// What the page sees of a track, in order: "read OFFSET+COUNT", "spent COUNT" (the piece's
// bytes given back), "steps RESULT PERCENT TEXT" and each step's bytes.
function seen(messages) {
  const bytes = [];
  const lines = messages.map((data) => {
    if (data.type === kMessages.read.type) return `read ${data.offset}+${data.count}`;
    if (data.type === kMessages.spent.type) return `spent ${data.bytes.byteLength}`;
    assert.equal(data.type, kMessages.steps.type);
    bytes.push(...new Uint8Array(data.bytes));
    return `steps ${data.number} ${data.result} ${data.percent} ${data.text}`;
  });
  return { lines, bytes };
}

test('a track: its pieces asked for one ahead, given back, and its steps in order', async () => {
  for (const [format, number] of [[1, 1], [0, 2]]) {
    const first = (number - 1) * kTrackBytes;
    const start = posted.length;
    const { lines, bytes } = seen(await run(message(kMessages.track.type, { format, number })));
    const steps = (at, result, said = '') =>
      `steps ${number} ${result} ${at - first} ${said}[${number}:${at}]`;
    const announced = `Writing "${number} Track.${['wav', 'ogg'][format]}" ... `;
    assert.deepEqual(lines, [
      `read ${first}+24`, `read ${first + 24}+24`, 'spent 24', steps(first + 24, 'more', announced),
      `read ${first + 48}+24`, 'spent 24', steps(first + 48, 'more'),
      `read ${first + 72}+24`, 'spent 24', steps(first + 72, 'more'),
      `read ${first + 96}+4`, 'spent 24', steps(first + 96, 'more'),
      'spent 4', steps(first + 100, kStepResults.done),
    ], `track ${number}`);
    assert.deepEqual(bytes, [...fileBytes(first, first + kTrackBytes)]);
    assert.ok(posted.slice(start).every(({ left }) => left === 0), 'bytes moved, not copied');
  }
});

// The page could not read a piece: the track fails as the module says, no piece is given
// back for it, and the read still in flight, answered once the next track has begun, is
// dropped.
test('a piece the page could not read fails the track with the module\'s own error', async () => {
  answer = (offset, count) => (offset === 48 ? null : fileBytes(offset, offset + count).buffer);
  try {
    const failing = message(kMessages.track.type, { format: 0, number: 1 });
    const next = message(kMessages.track.type, { format: 0, number: 2 });
    const mine = await run(failing, next);
    const { lines } = seen(mine.slice(0, mine.findIndex((data) => data.number === 1 &&
                                                           data.result !== kStepResults.more) + 1));
    assert.deepEqual(lines, [
      'read 0+24', 'read 24+24', 'spent 24', 'steps 1 more 24 Writing "1 Track.wav" ... [1:24]',
      'read 48+24', 'spent 24', 'steps 1 more 48 [1:48]',
      'read 72+24', 'steps 1 failed 48 read error',
    ]);
    const { lines: nextLines, bytes } = seen(mine.slice(lines.length));
    assert.equal(nextLines.at(-1), 'steps 2 done 100 [2:200]');
    assert.equal(nextLines.filter((line) => line.startsWith('read')).length, 5);
    assert.deepEqual(bytes, [...fileBytes(100, 200)]);
  } finally {
    answer = (offset, count) => fileBytes(offset, offset + count).buffer;
  }
});

// The benchmark's clock: each stage of the loop told as it ends, the bytes each step copied
// out told with its copies, and four stages a clock that sums by stage keeps apart.
test('a track told to a clock: each stage as it ends, the bytes with the copies', async () => {
  const laps = [];
  const clock = { lap: (stage, ...bytes) => laps.push([stage, ...bytes]) };
  const start = posted.length;
  await settled(encodeTrack(0, 1, clock), 'encoded the track');
  const { steps, reads, copies, posting } = kTrackStages;
  assert.equal(new Set([steps, reads, copies, posting]).size, 4);
  const piece = (count) => [[steps], [reads], [steps], [copies, count], [posting]];
  assert.deepEqual(laps, [24, 24, 24, 24, 4].flatMap(piece));
  assert.equal(seen(postedSince(start)).lines.at(-1), 'steps 1 done 100 [1:100]');
});

test('a job that throws is posted as failed, with its number, and the next job runs', async () => {
  const mine = await run({ type: 'throw', number: 7 },
                         message(kMessages.track.type, { format: 0, number: 99 }),
                         { type: 'nonsense' },
                         message(kMessages.track.type, { format: 0, number: 2 }));
  assert.deepEqual(mine.filter((data) => data.type === kMessages.failed.type), [
    { type: 'failed', job: 'throw', number: 7, message: 'job 7 threw' },
    { type: 'failed', job: 'track', number: 99,
      message: 'there is no track 99 in format 0 to encode' },
    { type: 'failed', job: 'nonsense', number: undefined, message: 'unknown job "nonsense"' },
  ]);
  assert.equal(seen(mine.filter((data) => data.type !== kMessages.failed.type)).lines.at(-1),
               'steps 2 done 100 [2:200]');
});
