// The built module (build-web/module/web/gr_music_web.js and its .wasm, from
// tools/build-web.sh) held to the module's contract (rooms/module_contract.mjs), which the
// rooms' fake module keeps too. The module is loaded in node as a page worker loads it: its
// script run with a worker's `self`, its wasm compiled once and given to each instance
// through instantiateWasm.
//   GR_MODULE=.../gr_music_web.js GR_MUSIC_FILE=.../music.dat node module_contract_test.mjs
// Without GR_MODULE it is skipped (exit status 77).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { contractRows, kContract } from './rooms/module_contract.mjs';

const { GR_MODULE: script, GR_MUSIC_FILE: musicFile } = process.env;
if (!script) {
  console.log('No built module given (GR_MUSIC_WEB_MODULE): the module\'s contract is not run.');
  process.exit(77);
}
const wasm = await WebAssembly.compile(readFileSync(script.replace(/\.js$/, '.wasm')));
// The script finds its place from the worker's location, and defines GrMusic.
globalThis.self = { location: { href: pathToFileURL(script).href } };
const GrMusic = new Function(`${readFileSync(script, 'utf8')}\nreturn GrMusic;`)();
const newModule = () => GrMusic({
  instantiateWasm(imports, done) {
    WebAssembly.instantiate(wasm, imports).then((instance) => done(instance));
    return {};
  },
});
const music = new Uint8Array(readFileSync(musicFile));

test('the built module answers every case of its contract', async () => {
  const facts = await newModule();
  assert.equal(facts._gr_accepts_reference_music(), 1,
               'the module given must accept the reference music file, as a plain build does');
  const rows = await contractRows(newModule, music);
  assert.deepEqual(rows.map(([name]) => name), Object.keys(kContract));
  for (const [name, lines] of rows) assert.deepEqual(lines, kContract[name], name);
});
