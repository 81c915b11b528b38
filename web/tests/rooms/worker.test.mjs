// The worker's jobs (worker.js) in node: serve() and handle() with a fake `self` and a fake
// GrMusic module that digests with node's SHA-1 and "encodes" a track by copying what it reads.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import { kMessages, kStepResults, message } from '../../messages.js';
import { handle, serve } from '../../worker.js';

const kTrackBytes = 100;
const kInputRoom = 24;  // what the module takes of a piece at once
const kCheckRoom = 64;  // the integrity test's input buffer
const kCodes = { more: 1, done: 2, failed: 3, needsInput: 4 };
const fileByte = (offset) => (offset * 13 + 5) & 0xff;
const fileBytes = (start, end) => Uint8Array.from({ length: end - start }, (_, i) => fileByte(start + i));

// The module as the worker calls it: texts live at pointers, the heap is shared.
function fakeGrMusic(accepted) {
  const heap = new Uint8Array(1 << 16);
  const texts = new Map();
  const text = (value) => {
    const pointer = 60000 + texts.size;
    texts.set(pointer, value);
    return pointer;
  };
  const at = { checkInput: 1024, input: 4096, encoded: 8192 };
  let hash = null;
  let said = '';
  let computed = '';
  const track = {};
  const steps = {
    _gr_format_count: () => 2,
    _gr_track_count: () => 2,
    _gr_track_file_name: (format, number) => text(`${number}.${['wav', 'ogg'][format]}`),
    _gr_playlist: (format, tracks) => text(`list ${format} ${tracks}`),
    _gr_format_word: (format) => text(['wav', 'ogg'][format]),
    _gr_format_media_type: (format) => text(['audio/wav', 'audio/ogg'][format]),
    _gr_format_encodes_ahead: (format) => format,
    _gr_banner: () => text('BANNER'),
    _gr_check_prompt: () => text('PROMPT'),
    _gr_closing_text: () => text('CLOSING'),
    _gr_accepted_digest: () => text(accepted),
    _gr_accepts_reference_music: () => 1,
    _gr_music_bytes: () => 2 * kTrackBytes,
    _gr_playlist_name: () => text('list.m3u'),
    _gr_steps_more: () => kCodes.more,
    _gr_steps_done: () => kCodes.done,
    _gr_steps_failed: () => kCodes.failed,
    _gr_steps_needs_input: () => kCodes.needsInput,
    _gr_open_music: () => {},
    _gr_check_begin: () => {
      hash = createHash('sha1');
    },
    _gr_check_input: () => at.checkInput,
    _gr_check_input_bytes: () => kCheckRoom,
    _gr_check_update: (count) => {
      assert.ok(count <= kCheckRoom);
      hash.update(heap.subarray(at.checkInput, at.checkInput + count));
    },
    _gr_text: () => text(said),
    _gr_computed_digest: () => text(computed),
    _gr_begin_track: (format, number) => {
      if (number < 1 || number > 2) return 0;
      Object.assign(track, { number, start: (number - 1) * kTrackBytes, end: number * kTrackBytes,
                             given: null, failed: false });
      track.at = track.start;
      return 1;
    },
    _gr_encode_steps: () => {
      if (track.failed) {
        said = `read error in track ${track.number}`;
        track.out = 0;
        return kCodes.failed;
      }
      if (track.given === null) return kCodes.needsInput;
      heap.set(heap.subarray(at.input, at.input + track.given), at.encoded);
      track.out = track.given;
      track.given = null;
      said = `[${track.number}:${track.at}]`;
      return track.at === track.end ? kCodes.done : kCodes.more;
    },
    _gr_input_wanted_offset: () => track.at,
    _gr_input_wanted_bytes: () => Math.min(kInputRoom, track.end - track.at),
    _gr_input_end: () => track.end,
    _gr_input: () => at.input,
    _gr_input_room: () => kInputRoom,
    _gr_input_given: (offset, given) => {
      assert.equal(offset, track.at);
      if (given === 0) track.failed = true;
      track.given = given;
      track.at += given;
    },
    _gr_encoded_bytes: () => at.encoded,
    _gr_encoded_byte_count: () => track.out,
    _gr_percent: () => Math.round(100 * (track.at - track.start) / kTrackBytes),
  };
  return {
    ...steps,
    HEAPU8: heap,
    UTF8ToString: (pointer) => texts.get(pointer),
    ccall: (name, returns, types, [readFailed]) => {
      assert.equal(name, 'gr_check_finish');
      computed = hash.digest('hex');
      const genuine = !readFailed && computed === accepted;
      said = genuine ? 'GENUINE' : 'REFUSED';
      return genuine ? 1 : 0;
    },
  };
}

// The worker's global scope: what it posts is kept; the page's answers to its reads come
// from `answer` (offset, count) → ArrayBuffer or null.
const posted = [];
let answer = (offset, count) => fileBytes(offset, offset + count).buffer;
globalThis.self = globalThis;
// Every message the worker posts is one of the table's, from a worker, with exactly its fields.
function assertFromWorker(data) {
  const entry = Object.values(kMessages).find((each) => each.type === data.type);
  assert.equal(entry?.from, 'worker', `the worker posted "${data.type}"`);
  assert.deepEqual(Object.keys(data).filter((name) => name !== 'type').sort(),
                   [...entry.fields].sort(), data.type);
}
globalThis.postMessage = (data, transfer = []) => {
  assertFromWorker(data);
  posted.push({ data, transfer });
  if (data.type === kMessages.read.type) {
    const bytes = answer(data.offset, data.count);
    setImmediate(() => self.onmessage({
      data: message(kMessages.input.type, { offset: data.offset, bytes }),
    }));
  }
};
const accepted = createHash('sha1').update(fileBytes(0, 2 * kTrackBytes)).digest('hex');
globalThis.GrMusic = async () => fakeGrMusic(accepted);
const served = [];
serve(async (job) => {
  served.push(job.type);
  if (job.type === 'throw') throw new Error(`job ${job.number} threw`);
  return handle(job);
});
const send = (data) => self.onmessage({ data });
const after = (start) => posted.slice(start);
async function until(type, start) {
  for (;;) {
    const found = after(start).find(({ data }) => data.type === type);
    if (found) return found.data;
    await new Promise((resolve) => setImmediate(resolve));
  }
}

test('load: the worker says what the module describes', async () => {
  send(message(kMessages.load.type, { wasm: null }));
  const { info } = await until(kMessages.info.type, 0);
  assert.equal(info.banner, 'BANNER');
  assert.equal(info.trackCount, 2);
  assert.deepEqual(info.formats.map((f) => [f.word, f.encodesAhead, f.files]),
                   [['wav', false, ['1.wav', '2.wav']], ['ogg', true, ['1.ogg', '2.ogg']]]);
  assert.deepEqual(info.formats[1].playlists, ['list 1 0', 'list 1 1', 'list 1 2']);
});

// The integrity test: pieces of any size digested in order, each given back to the page as
// soon as it is digested, before the verdict.
test('the integrity test digests the pieces and gives each back once digested', async () => {
  const cuts = [0, 1, 65, 65, 130, 200];  // pieces of 1, 64, 0, 65 and 70 bytes
  const whole = fileBytes(0, 200);
  for (const failing of [false, true]) {
    const start = posted.length;
    send(message(kMessages.check.type, { size: 200, name: 'music.dat' }));
    const pieces = [];
    for (let i = 0; i + 1 < cuts.length; i++) {
      const piece = whole.slice(cuts[i], cuts[i + 1]).buffer;
      pieces.push(piece);
      send(message(kMessages.piece.type, { piece }));
      await new Promise((resolve) => setImmediate(resolve));
    }
    send(message(kMessages.piece.type, { piece: failing ? { failed: true } : null }));
    const checked = await until(kMessages.checked.type, start);
    assert.equal(checked.genuine, !failing);
    assert.equal(checked.readFailed, failing);
    assert.equal(checked.computed, failing ? '' : accepted);
    assert.equal(checked.text, failing ? 'REFUSED' : 'GENUINE');
    const types = after(start).map(({ data }) => data.type);
    const spent = after(start).filter(({ data }) => data.type === kMessages.spent.type);
    assert.equal(spent.length, pieces.length, 'a piece was not given back');
    spent.forEach(({ data, transfer }, i) => {
      assert.equal(data.bytes, pieces[i]);
      assert.deepEqual(transfer, [pieces[i]], 'a piece given back is transferred');
    });
    assert.ok(types.lastIndexOf(kMessages.spent.type) < types.indexOf(kMessages.checked.type));
  }
});

test('a track: its pieces asked for one ahead, given back, and its steps in order', async () => {
  for (const number of [1, 2]) {
    const start = posted.length;
    send(message(kMessages.track.type, { format: 1, number }));
    let done;
    while (!(done = after(start).find(({ data }) => data.type === kMessages.steps.type &&
                                                   data.result !== kStepResults.more))) {
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.equal(done.data.result, kStepResults.done);
    const mine = after(start);
    const reads = mine.filter(({ data }) => data.type === kMessages.read.type).map(({ data }) => data);
    const first = (number - 1) * kTrackBytes;
    assert.deepEqual(reads.map((read) => read.offset),
                     Array.from({ length: Math.ceil(kTrackBytes / kInputRoom) },
                                (_, i) => first + i * kInputRoom));
    // Each piece is asked for before the step that reads the one before it is posted.
    const types = mine.map(({ data }) => data.type);
    assert.equal(types.indexOf(kMessages.read.type), 0);
    assert.equal(types[1], kMessages.read.type, 'the second piece is asked for at once');
    const steps = mine.filter(({ data }) => data.type === kMessages.steps.type);
    const bytes = Buffer.concat(steps.map(({ data }) => Buffer.from(data.bytes)));
    assert.deepEqual([...bytes], [...fileBytes(first, first + kTrackBytes)]);
    for (const { data, transfer } of steps) assert.deepEqual(transfer, [data.bytes]);
    assert.equal(steps.at(-1).data.percent, 100);
    const spent = mine.filter(({ data }) => data.type === kMessages.spent.type);
    assert.equal(spent.length, reads.length, 'every piece read is given back');
    for (const { data, transfer } of spent) assert.deepEqual(transfer, [data.bytes]);
  }
});

test('a piece the page could not read fails the track with the module\'s own error', async () => {
  answer = (offset, count) => (offset >= 50 ? null : fileBytes(offset, offset + count).buffer);
  try {
    const start = posted.length;
    send(message(kMessages.track.type, { format: 0, number: 1 }));
    let last;
    while (!(last = after(start).find(({ data }) => data.type === kMessages.steps.type &&
                                                   data.result !== kStepResults.more))) {
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.equal(last.data.result, kStepResults.failed);
    assert.equal(last.data.text, 'read error in track 1');
  } finally {
    answer = (offset, count) => fileBytes(offset, offset + count).buffer;
  }
});

test('a job that throws is posted as failed, with its number, and the next job runs', async () => {
  const start = posted.length;
  send({ type: 'throw', number: 7 });
  send(message(kMessages.track.type, { format: 0, number: 99 }));
  send({ type: 'nonsense' });
  send(message(kMessages.track.type, { format: 0, number: 2 }));
  await until(kMessages.steps.type, start);
  const failed = after(start).filter(({ data }) => data.type === kMessages.failed.type)
    .map(({ data }) => data);
  assert.deepEqual(failed, [
    { type: 'failed', job: 'throw', number: 7, message: 'job 7 threw' },
    { type: 'failed', job: 'track', number: 99,
      message: 'there is no track 99 in format 0 to encode' },
    { type: 'failed', job: 'nonsense', number: undefined, message: 'unknown job "nonsense"' },
  ]);
  assert.deepEqual(served.slice(-4), ['throw', 'track', 'nonsense', 'track']);
});
