// Every message between the page and a worker, once: its type, who sends it, and its fields.
// The page, worker.js, the benchmark and the tests all take them from here; message() builds
// one and refuses a field the table does not list, or one it lists left out.
// (assemble.mjs inlines this file into the page's script and into each worker's.)

export const kMessages = Object.freeze({
  // The worker instantiates the module the page compiled, then describes everything the page
  // shows or names (worker.js describe()).
  load: { type: 'load', from: 'page', fields: ['wasm'] },
  info: { type: 'info', from: 'worker', fields: ['info'] },

  // The integrity test: the page reads the file and hands it over in pieces, a null piece at
  // the end, or { failed: true } where a piece could not be read.
  check: { type: 'check', from: 'page', fields: ['size', 'name'] },
  piece: { type: 'piece', from: 'page', fields: ['piece'] },
  checked: {
    type: 'checked', from: 'worker',
    fields: ['genuine', 'text', 'computed', 'readFailed', 'size', 'ms'],
  },

  // One track's encode. The worker asks for each piece of the file its steps read, the page
  // gives it (bytes null where it could not be read), and the worker posts the steps as they
  // come: console text, encoded bytes, the live figure and the result, one of kStepResults.
  track: { type: 'track', from: 'page', fields: ['format', 'number'] },
  read: { type: 'read', from: 'worker', fields: ['offset', 'count'] },
  input: { type: 'input', from: 'page', fields: ['offset', 'bytes'] },

  // A piece's buffer, copied into the module and given back to the page to be dropped there.
  spent: { type: 'spent', from: 'worker', fields: ['bytes'] },
  steps: { type: 'steps', from: 'worker', fields: ['number', 'text', 'bytes', 'percent', 'result'] },

  // A job that threw: the worker goes on with the next one.
  failed: { type: 'failed', from: 'worker', fields: ['job', 'number', 'message'] },

  // For the benchmark: the integrity test's own code on the whole file, already in memory.
  digestMemory: { type: 'digest-memory', from: 'page', fields: ['file'] },
  digested: { type: 'digested', from: 'worker', fields: ['ms', 'computed'] },
});

// What a track's steps came to, as a steps message names it.
export const kStepResults = Object.freeze({ more: 'more', done: 'done', failed: 'failed' });

const kByType = new Map(Object.values(kMessages).map((entry) => [entry.type, entry]));

export function message(type, fields) {
  const entry = kByType.get(type);
  if (!entry) throw new Error(`no message "${type}"`);
  for (const name of entry.fields) {
    if (!(name in fields)) throw new Error(`message "${type}" without its field "${name}"`);
  }
  for (const name of Object.keys(fields)) {
    if (!entry.fields.includes(name)) throw new Error(`message "${type}" has no field "${name}"`);
  }
  return { type, ...fields };
}
