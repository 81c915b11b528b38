// What the page's own module says, read in node from the page under test (GR_PAGE), so that
// the page's tests hold no copy of it: the page's worker script run on the page's module as a
// worker of the page runs it, answering `load` with the info the page shows (worker.js
// describe(): each format's word, media type and file names), and each track's span of the
// music file as the module reads it (where its first read starts and gr_input_end()) and its
// length in seconds (by the byte rate its WAV header states).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { kMessages, message } from '../messages.js';
import { env } from './common.mjs';

// A part the page inlines (assemble.mjs): a script element's text, as the page reads it.
function pagePart(html, id) {
  const part = new RegExp(`<script id="${id}"[^>]*>([\\s\\S]*?)</script>`).exec(html);
  assert.ok(part, `the page has no ${id}`);
  return part[1];
}

async function readFacts(pagePath) {
  const html = readFileSync(pagePath, 'utf8');
  const wasm = await WebAssembly.compile(Buffer.from(pagePart(html, 'gr-wasm'), 'base64'));
  // A worker's global scope, as much of it as the module and the worker script use.
  const posted = [];
  let heard = () => {};
  const scope = vm.createContext({
    console, WebAssembly, TextDecoder, TextEncoder, performance, setTimeout, clearTimeout,
    location: { href: 'blob:gr-music-page' },
    postMessage: (data) => {
      posted.push(data);
      heard();
    },
  });
  scope.self = scope;
  vm.runInContext(pagePart(html, 'gr-module'), scope, { filename: 'gr-module' });
  // The instance the worker makes, kept for the spans below.
  const makeModule = scope.GrMusic;
  let instance = null;
  scope.GrMusic = async (options) => (instance = await makeModule(options));
  vm.runInContext(pagePart(html, 'gr-worker'), scope, { filename: 'gr-worker' });
  const answered = new Promise((resolve) => {
    heard = () => {
      if (posted.some(({ type }) => type === kMessages.info.type)) resolve();
    };
  });
  scope.onmessage({ data: message(kMessages.load.type, { wasm }) });
  await answered;
  assert.deepEqual(posted.map(({ type }) => type), [kMessages.info.type], 'the worker\'s answer');
  const { info } = posted[0];

  // Each track begun in WAV and run up to its first read, which is given nothing: by then its
  // steps have made the file's header, which says how many bytes of the music are a second.
  const wav = info.formats.findIndex(({ word }) => word === 'wav');
  const needsInput = instance._gr_steps_needs_input();
  const spans = [];
  for (let number = 1; number <= info.trackCount; number++) {
    assert.equal(instance._gr_begin_track(wav, number), 1, `track ${number} begun`);
    let result = instance._gr_encode_steps();
    while (result === instance._gr_steps_more()) result = instance._gr_encode_steps();
    assert.equal(result, needsInput, `track ${number}: no read before its steps ended`);
    const at = instance._gr_encoded_bytes();
    const header = Buffer.from(instance.HEAPU8.slice(at, at + instance._gr_encoded_byte_count()));
    assert.ok(header.length >= 44 && header.toString('latin1', 0, 4) === 'RIFF' &&
              header.toString('latin1', 8, 12) === 'WAVE', `track ${number}: no WAV header`);
    const begin = instance._gr_input_wanted_offset();
    const end = instance._gr_input_end();
    spans.push({ number, begin, end, seconds: (end - begin) / header.readUInt32LE(28) });
  }
  return { info, spans };
}

let facts = null;

// { info, spans }: info as the page's worker describes it; spans[n - 1] { number, begin, end,
// seconds }: track n is made of the bytes [begin, end) of the music file, `seconds` long.
export const moduleFacts = () => (facts ??= readFacts(env('GR_PAGE')));

// A format's entry of info.formats, by the word the page's chooser has for it.
export async function formatFacts(word) {
  const format = (await moduleFacts()).info.formats.find((each) => each.word === word);
  assert.ok(format, `the module has no format "${word}"`);
  return format;
}
