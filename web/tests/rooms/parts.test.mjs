// What the page's workers are made of (parts.js), read from the elements the page's build
// inlines, here a fake `document` that holds them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInNewContext } from 'node:vm';
import { moduleScript, moduleWasm, workerScript } from '../../parts.js';

// The page's elements by id, as getElementById finds them (null where there is none).
function withPage(texts, body) {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'document');
  globalThis.document = {
    getElementById: (id) => (id in texts ? { textContent: texts[id] } : null),
  };
  try {
    return body();
  } finally {
    if (saved) Object.defineProperty(globalThis, 'document', saved);
    else delete globalThis.document;
  }
}

// The module's script ends as it likes: here with a comment and no line break after it.
const kModule = 'var GrMusic = () => "the module";\n// the end of the module';
// The worker's script says how often it ran.
const kWorker = 'var made = (made || "") + GrMusic();';

test('the worker\'s script: the module\'s script, then the worker\'s, run as one', () => {
  withPage({ 'gr-module': kModule, 'gr-worker': kWorker, 'gr-wasm': '' }, () => {
    assert.equal(moduleScript(), kModule);
    const scope = {};
    runInNewContext(workerScript(), scope);
    assert.equal(scope.made, 'the module');
  });
});

test('the wasm: the base64 text decoded, whitespace around it ignored', () => {
  const every = Uint8Array.from({ length: 256 }, (_, i) => (i * 167) & 0xff);  // each byte once
  const cases = [
    ['', []],
    ['AGFzbQEAAAA=', [0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]],
    [`\n    ${Buffer.from(every).toString('base64')}\n  `, [...every]],
    ['\t/w==\r\n', [255]],
  ];
  for (const [text, bytes] of cases) {
    withPage({ 'gr-module': kModule, 'gr-worker': kWorker, 'gr-wasm': text }, () => {
      const wasm = moduleWasm();
      assert.ok(wasm instanceof Uint8Array, JSON.stringify(text));
      assert.deepEqual([...wasm], bytes, JSON.stringify(text));
    });
  }
});
