// The message table: message() builds exactly what the table lists, and refuses a slip where
// it is made.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { kMessages, message } from '../../messages.js';

const entries = Object.values(kMessages);
const exact = (entry) => Object.fromEntries(entry.fields.map((name, i) => [name, i]));

test('every message is built with exactly its fields and its type', () => {
  for (const entry of entries) {
    assert.deepEqual(message(entry.type, exact(entry)), { type: entry.type, ...exact(entry) });
  }
});

test('a field the table does not list is refused, misspelt or added', () => {
  for (const entry of entries) {
    assert.throws(() => message(entry.type, { ...exact(entry), extra: 1 }), /has no field "extra"/,
                  entry.type);
    for (const name of entry.fields) {
      const misspelt = { ...exact(entry) };
      delete misspelt[name];
      misspelt[name.slice(0, 1) + name.slice(2)] = 1;  // "offset" → "ofset"
      assert.throws(() => message(entry.type, misspelt), /without its field|has no field/,
                    `${entry.type}.${name}`);
    }
  }
  assert.throws(() => message('input', { ofset: 0, bytes: null, offset: 0 }), /has no field "ofset"/);
});

test('a field the table lists may not be left out, and an unknown type is refused', () => {
  for (const entry of entries) {
    for (const name of entry.fields) {
      const without = exact(entry);
      delete without[name];
      assert.throws(() => message(entry.type, without), new RegExp(`without its field "${name}"`));
    }
  }
  assert.throws(() => message('nonsense', {}), /no message "nonsense"/);
});

test('the table names each type once, each sent by the page or by a worker', () => {
  const types = entries.map((entry) => entry.type);
  assert.equal(new Set(types).size, types.length);
  for (const entry of entries) assert.ok(['page', 'worker'].includes(entry.from), entry.type);
});
