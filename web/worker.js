// A page worker: one instance of the module (GrMusic, which the module's own script defines
// ahead of this one in the worker), fed the music file by the page, and one job at a time
// from the page. A job that throws (a wasm abort, memory that cannot grow) is reported as a
// failed message: an exception in a message handler never reaches the page as the Worker's
// error event. worker_main.js serves the jobs with handle(); a test or benchmark build serves
// them with its own handler around it.
import { kMessages, kStepResults, message } from './messages.js';

let grMusic = null;
let kResultOf = null;  // the steps' result codes, as the module numbers them, by message word

// Texts live in the module's memory only until its next call that makes text: copied at once.
function textAt(pointer) {
  return grMusic.UTF8ToString(pointer);
}

// Everything the page shows or names, as the C++ has it.
function describe() {
  const formatCount = grMusic._gr_format_count();
  const trackCount = grMusic._gr_track_count();
  const formats = [];
  for (let format = 0; format < formatCount; format++) {
    const files = [];
    const playlists = [];
    for (let number = 1; number <= trackCount; number++) {
      files.push(textAt(grMusic._gr_track_file_name(format, number)));
    }
    for (let tracks = 0; tracks <= trackCount; tracks++) {
      playlists.push(textAt(grMusic._gr_playlist(format, tracks)));
    }
    formats.push({
      word: textAt(grMusic._gr_format_word(format)),
      mediaType: textAt(grMusic._gr_format_media_type(format)),
      encodesAhead: grMusic._gr_format_encodes_ahead(format) === 1,
      files,
      playlists,
    });
  }
  return {
    banner: textAt(grMusic._gr_banner()),
    checkPrompt: textAt(grMusic._gr_check_prompt()),
    closing: textAt(grMusic._gr_closing_text()),
    digest: textAt(grMusic._gr_accepted_digest()),
    reference: grMusic._gr_accepts_reference_music() === 1,
    musicBytes: grMusic._gr_music_bytes(),
    playlistName: textAt(grMusic._gr_playlist_name()),
    trackCount,
    formats,
  };
}

// ---- A track -------------------------------------------------------------------------------

// The pieces of the music file a track reads, asked of the page one ahead of the encode: by
// offset, each a promise of its input message (bytes null where the page could not read
// them).
const trackReads = new Map();

function askForPiece(offset, count) {
  if (count <= 0 || trackReads.has(offset)) return;
  let given;
  const piece = new Promise((resolve) => {
    given = resolve;
  });
  trackReads.set(offset, { piece, given });
  postMessage(message(kMessages.read.type, { offset, count }));
}

// Copies the piece the steps wait for into the module, and asks for the one after it.
async function giveInput() {
  const offset = grMusic._gr_input_wanted_offset();
  const count = grMusic._gr_input_wanted_bytes();
  askForPiece(offset, count);
  askForPiece(offset + count, Math.min(count, grMusic._gr_input_end() - offset - count));
  const { bytes } = await trackReads.get(offset).piece;
  trackReads.delete(offset);
  const given = bytes ? Math.min(bytes.byteLength, grMusic._gr_input_room()) : 0;
  if (bytes) {
    grMusic.HEAPU8.set(new Uint8Array(bytes, 0, given), grMusic._gr_input());
    giveBack(bytes);
  }
  grMusic._gr_input_given(offset, given);
}

// Gives a piece's buffer back to the page once it is copied: the page drops it, and its
// collector, unlike a worker's busy encoding, comes soon.
function giveBack(bytes) {
  postMessage(message(kMessages.spent.type, { bytes }), [bytes]);
}

// The stages of a track's loop, each told to `clock.lap` as it ends: steps, inside
// gr_encode_steps (the encoder); reads, waiting for a piece of the file and its copy into the
// module; copies, the step's bytes and text copied out of the module; posting, the step posted
// to the page. The benchmark times them, its totals keyed by these values and read back
// through this table; the page's clock does nothing.
export const kTrackStages = Object.freeze(
  // Stryker disable next-line StringLiteral: a stage's spelling is no contract, only that the four differ
  { steps: 'steps', reads: 'reads', copies: 'copies', posting: 'posting' });
const kNoClock = Object.freeze({ lap() {} });

// Posts the track's steps as they come, up to its last.
export async function encodeTrack(format, number, clock = kNoClock) {
  trackReads.clear();
  if (grMusic._gr_begin_track(format, number) !== 1) {
    throw new Error(`there is no track ${number} in format ${format} to encode`);
  }
  for (;;) {
    const code = grMusic._gr_encode_steps();
    clock.lap(kTrackStages.steps);
    if (code === grMusic._gr_steps_needs_input()) {
      await giveInput();
      clock.lap(kTrackStages.reads);
      continue;
    }
    const result = kResultOf.get(code);
    const at = grMusic._gr_encoded_bytes();
    const bytes = grMusic.HEAPU8.slice(at, at + grMusic._gr_encoded_byte_count()).buffer;
    const text = textAt(grMusic._gr_text());
    const percent = grMusic._gr_percent();
    clock.lap(kTrackStages.copies, bytes.byteLength);
    postMessage(message(kMessages.steps.type, { number, text, bytes, percent, result }), [bytes]);
    clock.lap(kTrackStages.posting);
    if (result !== kStepResults.more) return;
  }
}

// ---- The integrity test --------------------------------------------------------------------

// The page reads the file for the integrity test, several pieces in flight, and hands them
// over as they come (a null piece ends them), each given back once digested: the digest of
// one overlaps the reads of the next ones. The browser serves reads faster to a thread that
// is not busy digesting. The queue keeps them, in order, for the job that takes them.
export function pieceQueue() {
  const waiting = [];
  let wanted = null;
  return {
    take(piece) {
      if (wanted) {
        const taker = wanted;
        wanted = null;
        taker(piece);
      } else {
        waiting.push(piece);
      }
    },
    next() {
      if (waiting.length > 0) return Promise.resolve(waiting.shift());
      return new Promise((resolve) => {
        wanted = resolve;
      });
    },
  };
}
const pieces = pieceQueue();

// Copies the piece into the module through its input buffer and digests it.
function feedDigest(piece) {
  const input = grMusic._gr_check_input();
  const room = grMusic._gr_check_input_bytes();
  for (let rest = piece; rest.length > 0; rest = rest.subarray(room)) {
    const part = rest.subarray(0, room);
    grMusic.HEAPU8.set(part, input);
    grMusic._gr_check_update(part.length);
  }
}

async function checkMusic(size, name) {
  const started = performance.now();
  grMusic._gr_check_begin(size);
  let piece = await pieces.next();
  while (piece !== null && !piece.failed) {
    feedDigest(new Uint8Array(piece));
    giveBack(piece);
    piece = await pieces.next();
  }
  const readFailed = piece !== null;
  const genuine = grMusic.ccall(
    'gr_check_finish',
    // Stryker disable next-line StringLiteral: ccall leaves a number, in or out, as it is
    'number', ['number',
               'string'], [readFailed ? 1 : 0, name]);
  const text = textAt(grMusic._gr_text());
  const computed = readFailed ? '' : textAt(grMusic._gr_computed_digest());
  const ms = performance.now() - started;
  return { genuine: genuine === 1, text, computed, readFailed, size, ms };
}

// ---- The jobs ------------------------------------------------------------------------------

export async function handle(job) {
  switch (job.type) {
    case kMessages.load.type:
      grMusic = await globalThis.GrMusic({
        instantiateWasm(imports, done) {
          WebAssembly.instantiate(job.wasm, imports).then((instance) => done(instance));
          return {};
        },
      });
      kResultOf = new Map([[grMusic._gr_steps_more(), kStepResults.more],
                           [grMusic._gr_steps_done(), kStepResults.done],
                           [grMusic._gr_steps_failed(), kStepResults.failed]]);
      grMusic._gr_open_music();
      postMessage(message(kMessages.info.type, { info: describe() }));
      break;
    case kMessages.check.type:
      postMessage(message(kMessages.checked.type, await checkMusic(job.size, job.name)));
      break;
    case kMessages.track.type:
      await encodeTrack(job.format, job.number);
      break;
    case kMessages.digestMemory.type: {
      const whole = await job.file.arrayBuffer();
      pieces.take(whole);
      pieces.take(null);
      // Stryker disable next-line StringLiteral: the name is only in the verdict's text, not posted
      const { ms, computed } = await checkMusic(whole.byteLength, '');
      postMessage(message(kMessages.digested.type, { ms, computed }));
      break;
    }
    default:
      throw new Error(`unknown job "${job.type}"`);
  }
}

// A worker's listener for the page's messages: jobs run one after another through `handler`,
// in the order they came, and one that throws is posted (through `post`) as failed; the file's
// pieces go to `pieces` (a pieceQueue), a track's to `input`.
export function jobListener({ handler, pieces: queue, input, post }) {
  let jobs = Promise.resolve();
  return (event) => {
    const job = event.data;
    if (job.type === kMessages.piece.type) return queue.take(job.piece);
    if (job.type === kMessages.input.type) return input(job);
    jobs = jobs.then(() => handler(job)).catch((error) => {
      post(message(kMessages.failed.type, {
        job: job.type, number: job.number, message: String((error && error.message) || error),
      }));
    });
  };
}

// Serves the page's messages with `handler`, the file's pieces going to the job running now.
// Returns the listener it installed.
export function serve(handler) {
  self.onmessage = jobListener({
    handler, pieces, input: (job) => trackReads.get(job.offset)?.given(job),
    post: (data) => postMessage(data),
  });
  return self.onmessage;
}
