// The module (web/gr_music_web.cpp) faked as worker.js calls it, for the rooms in node; held to
// the real one by module_contract.mjs.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

// The fake module's music file: two tracks of kFakeTrackBytes, the bytes of fakeMusicByte.
export const kFakeTrackBytes = 100;
const fakeMusicByte = (offset) => (offset * 13 + 5) & 0xff;
export const fakeMusic = (start = 0, end = 2 * kFakeTrackBytes) =>
  Uint8Array.from({ length: end - start }, (_, i) => fakeMusicByte(start + i));
// As SHA-1 does, the fake's digest covers the length the test was begun with.
export const fakeDigestOf = (bytes, length) =>
  createHash('sha1').update(bytes).update(`/${length}`).digest('hex');
const kFakeInputRoom = 24;  // what the module takes of a piece at once
const kFakeCheckRoom = 64;  // the integrity test's input buffer
const kCallBudget = 5000;  // module calls an instance answers: a worker that loops is stopped
const kCodes = { more: 0, done: 1, failed: 2, needsInput: 3 };  // as the module numbers them

// The module (web/gr_music_web.cpp) as worker.js calls it: texts live at pointers, the heap is
// shared, a track's steps stop for each piece of the file they read, and it "encodes" a track
// by copying what it reads. It answers as module_contract.mjs says the module does: `reference`
// is what gr_accepts_reference_music says, `onCheckFinish` is called as the test ends.
export function fakeGrMusic({ reference = 1, onCheckFinish = () => {} } = {}) {
  const heap = new Uint8Array(1 << 16);
  const texts = new Map([[0, '']]);
  const text = (value) => {
    const pointer = 60000 + texts.size;
    texts.set(pointer, value);
    return pointer;
  };
  const UTF8ToString = (pointer) => texts.get(pointer);
  const at = { checkInput: 1024, input: 4096, encoded: 8192 };
  const kWords = ['wav', 'ogg'];
  const trackCount = 2;
  const accepted = fakeDigestOf(fakeMusic(), 2 * kFakeTrackBytes);
  const inFormats = (f) => f >= 0 && f < kWords.length;
  const inTracks = (number) => number >= 1 && number <= trackCount;
  const fileName = (f, number) =>
    (inFormats(f) && inTracks(number) ? `${number} Track.${kWords[f]}` : '');
  let opened = false;
  let check = null;
  let said = '';
  let computed = '';
  // The track in hand: none begun is one that has ended.
  const track = { ended: true, out: 0 };
  const steps = {
    _gr_format_count: () => kWords.length,
    _gr_track_count: () => trackCount,
    _gr_track_file_name: (f, number) => text(fileName(f, number)),
    _gr_playlist: (f, tracks) => {
      const names = [];
      for (let number = 1; number <= Math.min(tracks, trackCount); number++) {
        names.push(`${fileName(f, number)}\n`);
      }
      return text(names.join(''));
    },
    _gr_format_word: (f) => text(inFormats(f) ? kWords[f] : ''),
    _gr_format_media_type: (f) => text(inFormats(f) ? `audio/${kWords[f]}` : ''),
    _gr_format_encodes_ahead: (f) => (kWords[f] === 'ogg' ? 1 : 0),
    _gr_banner: () => text('BANNER'),
    _gr_check_prompt: () => text('PROMPT'),
    _gr_closing_text: () => text('CLOSING'),
    _gr_accepted_digest: () => text(accepted),
    _gr_accepts_reference_music: () => reference,
    _gr_music_bytes: () => trackCount * kFakeTrackBytes,
    _gr_playlist_name: () => text('list.m3u'),
    _gr_steps_more: () => kCodes.more,
    _gr_steps_done: () => kCodes.done,
    _gr_steps_failed: () => kCodes.failed,
    _gr_steps_needs_input: () => kCodes.needsInput,
    _gr_open_music: () => {
      opened = true;
    },
    _gr_check_begin: (length) => {
      check = { length, fed: [] };
    },
    _gr_check_input: () => at.checkInput,
    _gr_check_input_bytes: () => kFakeCheckRoom,
    // A count past the input buffer digests the buffer.
    _gr_check_update: (count) => {
      check.fed.push(heap.slice(at.checkInput, at.checkInput + Math.min(count, kFakeCheckRoom)));
    },
    // Without a read failure the digest is finished; a read failure leaves it unfinished.
    _gr_check_finish: (readFailed, path) => {
      onCheckFinish();
      const name = UTF8ToString(path);
      computed = readFailed ? 'unfinished' : fakeDigestOf(Buffer.concat(check.fed), check.length);
      const genuine = !readFailed && computed === accepted;
      if (readFailed) said = `could not read ${name}`;
      else said = genuine ? 'GENUINE' : 'not the music file';
      return genuine ? 1 : 0;
    },
    _gr_text: () => text(said),
    _gr_computed_digest: () => text(computed),
    // A refused track leaves the one in hand as it was.
    _gr_begin_track: (f, number) => {
      if (!opened || !inFormats(f) || !inTracks(number)) return 0;
      Object.assign(track, { number, start: (number - 1) * kFakeTrackBytes,
                             end: number * kFakeTrackBytes, given: null, short: false,
                             held: false, ended: false });
      track.at = track.start;
      said = `Writing "${fileName(f, number)}" ... `;
      track.announced = false;
      track.figure = -1;  // none shown yet
      return 1;
    },
    // The announcement goes out with the first answer; the steps after a piece was asked for
    // go on with what they had said. A track ended, or none begun, fails at once and says
    // nothing, with no bytes.
    _gr_encode_steps: () => {
      if (track.ended) {
        said = '';
        track.out = 0;
        return kCodes.failed;
      }
      if (!track.held) {
        if (track.announced) said = '';
        track.out = 0;
      }
      track.announced = true;
      track.held = false;
      if (track.given === null) {
        if (track.short) {
          said += 'read error';
          track.ended = true;
          return kCodes.failed;
        }
        track.held = true;
        return kCodes.needsInput;
      }
      const count = track.given;
      heap.set(heap.subarray(at.input, at.input + count), at.encoded);
      track.out = count;
      track.given = null;
      track.at += count;
      track.figure = Math.round(100 * (track.at - track.start) / kFakeTrackBytes);
      said += `[${track.number}:${track.at}]`;
      track.ended = track.at === track.end;
      return track.ended ? kCodes.done : kCodes.more;
    },
    _gr_input_wanted_offset: () => track.at,
    _gr_input_wanted_bytes: () => Math.min(kFakeInputRoom, track.end - track.at),
    _gr_input_end: () => track.end,
    _gr_input: () => at.input,
    _gr_input_room: () => kFakeInputRoom,
    // Only the piece for where the steps stand is taken: they ask again for another. A piece
    // shorter than asked for is the file's end: the track fails once it is used up.
    _gr_input_given: (offset, given) => {
      if (offset !== track.at) return;
      const wanted = Math.min(kFakeInputRoom, track.end - track.at);
      track.given = Math.min(given, kFakeInputRoom);
      track.short = track.given < wanted;
      if (track.given === 0) track.given = null;
    },
    _gr_encoded_bytes: () => at.encoded,
    _gr_encoded_byte_count: () => track.out,
    _gr_percent: () => track.figure,
  };
  let calls = 0;
  const module = { HEAPU8: heap, UTF8ToString };
  for (const [name, call] of Object.entries(steps)) {
    module[name] = (...args) => {
      assert.ok(++calls <= kCallBudget, 'the worker called the module without end');
      return call(...args);
    };
  }
  // Emscripten's ccall: a 'string' argument goes in as a pointer to its text, any other as
  // it is (as wasm takes it, a 32-bit integer); a 'string' or 'boolean' result is converted.
  module.ccall = (name, returns, types, args) => {
    const call = module[`_${name}`];
    assert.ok(call, `the module has no function ${name}`);
    const result = call(...args.map((arg, i) => (types[i] === 'string' ? text(arg) : arg | 0)));
    if (returns === 'string') return UTF8ToString(result);
    return returns === 'boolean' ? Boolean(result) : result;
  };
  return module;
}
