// A page worker: one instance of the module (GrMusic, defined just above this text in the
// same script), the picked music file mounted, and one job at a time from the page.
'use strict';

let grMusic = null;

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
    formats.push({ word: textAt(grMusic._gr_format_word(format)), files, playlists });
  }
  return {
    banner: textAt(grMusic._gr_banner()),
    checkPrompt: textAt(grMusic._gr_check_prompt()),
    closing: textAt(grMusic._gr_closing_text()),
    digest: textAt(grMusic._gr_accepted_digest()),
    reference: grMusic._gr_accepts_reference_music() === 1,
    playlistName: textAt(grMusic._gr_playlist_name()),
    trackCount,
    formats,
  };
}

// Posts the track's steps as they come: console text, encoded bytes, live figure.
function encodeTrack(format, number) {
  grMusic._gr_begin_track(format, number);
  for (;;) {
    const result = grMusic._gr_encode_steps();
    const at = grMusic._gr_encoded_bytes();
    const count = grMusic._gr_encoded_byte_count();
    const bytes = grMusic.HEAPU8.slice(at, at + count).buffer;
    const text = textAt(grMusic._gr_text());
    const percent = grMusic._gr_percent();
    postMessage({ type: 'steps', number, text, bytes, percent, result }, [bytes]);
    if (result !== 0) return;
  }
}

async function handle(job) {
  switch (job.type) {
    case 'load':
      grMusic = await GrMusic({
        instantiateWasm(imports, done) {
          WebAssembly.instantiate(job.wasm, imports).then((instance) => done(instance));
          return {};
        },
      });
      postMessage({ type: 'info', info: describe() });
      break;
    case 'music': {
      const path = grMusic.mountMusic(job.file);
      grMusic.ccall('gr_open_music', 'number', ['string'], [path]);
      break;
    }
    case 'check': {
      const genuine = grMusic.ccall('gr_check_music', 'number', ['string'], [job.name]) === 1;
      postMessage({ type: 'checked', genuine, text: textAt(grMusic._gr_text()) });
      break;
    }
    case 'track':
      encodeTrack(job.format, job.number);
      break;
  }
}

// Jobs run one after another, in the order they came.
let jobs = Promise.resolve();
self.onmessage = (event) => {
  jobs = jobs.then(() => handle(event.data));
};
