// The message tables: message() builds exactly what its table lists, and refuses a slip where
// it is made; a table extended for a seam's build of the worker is checked alike, the page's
// own left as it was.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  extendMessages, kMessages, message, messageFor,
} from '../../messages.js';

// The seams' table is made as its module loads: loaded in the tests, a slip in extending a
// table fails them, not the loading of this file.
const seams = () => import('../seams/words.js');
async function tables() {
  const { kSeamMessages, seamMessage } = await seams();
  return [
    { what: 'the page\'s', table: kMessages, build: message },
    { what: 'the seams\'', table: kSeamMessages, build: seamMessage },
  ];
}
const exact = (entry) => Object.fromEntries(entry.fields.map((name, i) => [name, i]));

test('every message is built with exactly its fields and its type', async () => {
  for (const { table, build } of await tables()) {
    for (const entry of Object.values(table)) {
      assert.deepEqual(build(entry.type, exact(entry)), { type: entry.type, ...exact(entry) });
    }
  }
});

// Each slip in building a message, for every field of every message of both tables: the field
// left out, misspelt (left out, and given under a name one letter short) or one added.
const kSlips = [
  ['left out', (fields, name) => without(fields, name), (name) => `without its field "${name}"`],
  ['misspelt', (fields, name) => ({ ...without(fields, name), [misspelt(name)]: 1 }),
   (name) => `without its field "${name}"|has no field "${misspelt(name)}"`],
  ['added', (fields) => ({ ...fields, extra: 1 }), () => 'has no field "extra"'],
];
function without(fields, name) {
  const rest = { ...fields };
  delete rest[name];
  return rest;
}
const misspelt = (name) => name.slice(0, 1) + name.slice(2);  // "offset" → "ofset"

test('a slip in a message is refused, naming the field; so is a type no table has', async () => {
  for (const { what, table, build } of await tables()) {
    for (const entry of Object.values(table)) {
      for (const [slip, slipped, said] of kSlips) {
        // An added field is one slip for every message, even one without fields.
        for (const name of slip === 'added' ? [null] : entry.fields) {
          assert.throws(() => build(entry.type, slipped(exact(entry), name)),
                        new RegExp(said(name)), `${what} ${entry.type}: ${name} ${slip}`);
        }
      }
    }
    assert.throws(() => build('nonsense', {}), /no message "nonsense"/);
  }
});

// The page and its workers tell messages apart by their type: each is the name its table
// gives it, and each is sent by the page or by a worker.
test('each message\'s type is its name in its table, and its sender the page or a worker',
     async () => {
  for (const { what, table } of await tables()) {
    for (const [name, entry] of Object.entries(table)) {
      assert.equal(entry.type, name, `${what} ${name}`);
      assert.ok(['page', 'worker'].includes(entry.from), `${what} ${name}`);
    }
  }
});

// ---- Extending a table ----------------------------------------------------------------------

const kBase = Object.freeze({
  ask: { type: 'ask', from: 'page', fields: ['what'] },
  say: { type: 'say', from: 'worker', fields: ['text'] },
});

test('an extended table builds its messages and the base\'s; the base stays as it was', () => {
  const table = extendMessages(kBase, {
    ask: { fields: ['loud'] },
    wave: { from: 'page', fields: ['hand'] },
  });
  const build = messageFor(table);
  const base = messageFor(kBase);
  assert.deepEqual(build('wave', { hand: 'left' }), { type: 'wave', hand: 'left' });
  assert.deepEqual(build('ask', { what: 'time', loud: true }),
                   { type: 'ask', what: 'time', loud: true });
  assert.throws(() => build('ask', { what: 'time' }), /without its field "loud"/);
  assert.throws(() => build('ask', { loud: true }), /without its field "what"/);
  assert.deepEqual(build('say', { text: 'hi' }), { type: 'say', text: 'hi' });
  assert.deepEqual(table.ask, { type: 'ask', from: 'page', fields: ['what', 'loud'] });
  assert.deepEqual(table.wave, { type: 'wave', from: 'page', fields: ['hand'] });
  // The base as it was.
  assert.throws(() => base('wave', { hand: 'left' }), /no message "wave"/);
  assert.throws(() => base('ask', { what: 'time', loud: true }), /has no field "loud"/);
  assert.deepEqual(kBase.ask.fields, ['what']);
  assert.deepEqual(Object.keys(table).sort(), ['ask', 'say', 'wave']);
});

// The seams' table is the page's, extended for their builds of the worker: each of the page's
// messages as the page sends it, fields and all, and what the seams add, which the page's
// message() refuses.
test('the seams\' table: the page\'s messages, and words of their own that the page refuses',
     async () => {
  const { kSeamMessages, seamMessage } = await seams();
  for (const [name, page] of Object.entries(kMessages)) {
    const entry = kSeamMessages[name];
    assert.deepEqual({ ...entry, fields: entry?.fields.slice(0, page.fields.length) }, page, name);
  }
  let added = 0;
  for (const [name, entry] of Object.entries(kSeamMessages)) {
    const page = kMessages[name];
    if (page && entry.fields.length === page.fields.length) continue;
    added++;
    const fields = exact(entry);
    assert.deepEqual(seamMessage(entry.type, fields), { type: entry.type, ...fields }, name);
    assert.throws(() => message(entry.type, fields), page ? /has no field/ : /no message/, name);
  }
  assert.ok(added > 0, 'the seams add words of their own');
});
