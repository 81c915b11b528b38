// The message tables: message() builds exactly what its table lists, and refuses a slip where
// it is made; a table extended for a seam's build of the worker is checked alike, the page's
// own left as it was.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  extendMessages, kMessages, kStepResults, message, messageFor,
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

test('a field the table does not list is refused, misspelt or added', async () => {
  for (const { table, build } of await tables()) {
    for (const entry of Object.values(table)) {
      assert.throws(() => build(entry.type, { ...exact(entry), extra: 1 }),
                    /has no field "extra"/, entry.type);
      for (const name of entry.fields) {
        const misspelt = { ...exact(entry) };
        delete misspelt[name];
        misspelt[name.slice(0, 1) + name.slice(2)] = 1;  // "offset" → "ofset"
        assert.throws(() => build(entry.type, misspelt), /without its field|has no field/,
                      `${entry.type}.${name}`);
      }
    }
  }
  assert.throws(() => message('input', { ofset: 0, bytes: null, offset: 0 }),
                /has no field "ofset"/);
});

test('a field the table lists may not be left out, and an unknown type is refused', async () => {
  for (const { table, build } of await tables()) {
    for (const entry of Object.values(table)) {
      for (const name of entry.fields) {
        const without = exact(entry);
        delete without[name];
        assert.throws(() => build(entry.type, without),
                      new RegExp(`without its field "${name}"`));
      }
    }
    assert.throws(() => build('nonsense', {}), /no message "nonsense"/);
  }
});

test('each table names each type once, each sent by the page or by a worker', async () => {
  for (const { what, table } of await tables()) {
    const types = Object.values(table).map((entry) => entry.type);
    assert.equal(new Set(types).size, types.length, what);
    for (const entry of Object.values(table)) {
      assert.ok(['page', 'worker'].includes(entry.from), `${what} ${entry.type}`);
    }
  }
});

// A steps message's result is read as one of three: they must be told apart.
test('the step results are three words apart', () => {
  const words = Object.values(kStepResults);
  assert.equal(words.length, 3);
  assert.equal(new Set(words).size, 3);
  for (const word of words) assert.equal(typeof word, 'string');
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

// The seams' table is the page's, with the track job's marks and the release.
test('the seams\' table: the page\'s messages, the track job marked, the release', async () => {
  const { kSeamMessages, seamMessage } = await seams();
  for (const [name, entry] of Object.entries(kMessages)) {
    if (name === 'track') continue;
    assert.deepEqual(kSeamMessages[name], entry, name);
  }
  const { format, number } = exact(kMessages.track);
  const marks = { grFails: true, grLate: false, grBreakAfter: 0 };
  assert.deepEqual(seamMessage(kMessages.track.type, { format, number, ...marks }),
                   { type: kMessages.track.type, format, number, ...marks });
  assert.throws(() => message(kMessages.track.type, { format, number, ...marks }), /has no field/);
  const release = kSeamMessages.grRelease.type;
  assert.deepEqual(seamMessage(release, {}), { type: release });
  assert.throws(() => message(release, {}), /no message/);
});
