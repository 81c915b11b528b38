// Every message between the page and its workers as worker.js serves them, once: who sends
// it and its fields; its type is its name here. The page, worker.js, the benchmark and the
// tests take them from here. The benchmark's and the tests' builds of the worker add words of
// their own, each in a table that extends this one (bench/web_track_words.js,
// web/tests/seams/words.js). message() builds one of this table's messages, and refuses a
// field the table does not list, or one it lists left out; messageFor() makes the same for
// another table. (bundle.mjs bundles this file into the page's script and the workers', which
// assemble.mjs inlines into the page.)

const kEntries = {
  // The worker instantiates the module the page compiled, then describes everything the page
  // shows or names (worker.js describe()).
  load: { from: 'page', fields: ['wasm'] },
  info: { from: 'worker', fields: ['info'] },

  // The integrity test: the page reads the file and hands it over in pieces, a null piece at
  // the end, or { failed: true } where a piece could not be read.
  check: { from: 'page', fields: ['size', 'name'] },
  piece: { from: 'page', fields: ['piece'] },
  checked: { from: 'worker', fields: ['genuine', 'text', 'computed', 'readFailed', 'size', 'ms'] },

  // One track's encode. The worker asks for each piece of the file its steps read, the page
  // gives it (bytes null where it could not be read), and the worker posts the steps as they
  // come: console text, encoded bytes, the live figure and the result, one of kStepResults.
  track: { from: 'page', fields: ['format', 'number'] },
  read: { from: 'worker', fields: ['offset', 'count'] },
  input: { from: 'page', fields: ['offset', 'bytes'] },

  // A piece's buffer, copied into the module and given back to the page to be dropped there.
  spent: { from: 'worker', fields: ['bytes'] },
  steps: { from: 'worker', fields: ['number', 'text', 'bytes', 'percent', 'result'] },

  // A job that threw: the worker goes on with the next one.
  failed: { from: 'worker', fields: ['job', 'number', 'message'] },

  // For the benchmark: the integrity test's own code on the whole file, already in memory.
  digestMemory: { from: 'page', fields: ['file'] },
  digested: { from: 'worker', fields: ['ms', 'computed'] },
};

for (const [name, entry] of Object.entries(kEntries)) entry.type = name;
export const kMessages = Object.freeze(kEntries);

// What a track's steps came to, as a steps message names it.
// Stryker disable next-line StringLiteral: both ends read the result from this table
export const kStepResults = Object.freeze({ more: 'more', done: 'done', failed: 'failed' });

// A table of `base`'s shape with `added`'s entries, each of the type its name says: a message
// in full, or, under a name of `base`'s, more fields for that message.
export function extendMessages(base, added) {
  const table = { ...base };
  for (const [name, entry] of Object.entries(added)) {
    const fields = [...(base[name]?.fields ?? []), ...entry.fields];
    table[name] = { ...base[name], ...entry, type: name, fields };
  }
  return Object.freeze(table);
}

// message() for `table`: builds { type, ...fields } when `fields` are exactly the type's.
export function messageFor(table) {
  const byType = new Map();
  for (const entry of Object.values(table)) byType.set(entry.type, entry);
  return (type, fields) => {
    const entry = byType.get(type);
    if (!entry) throw new Error(`no message "${type}"`);
    for (const name of entry.fields) {
      if (!(name in fields)) throw new Error(`message "${type}" without its field "${name}"`);
    }
    for (const name of Object.keys(fields)) {
      if (!entry.fields.includes(name)) throw new Error(`message "${type}" has no field "${name}"`);
    }
    return { type, ...fields };
  };
}

export const message = messageFor(kMessages);
