// The folder writer (folder.js) on a fake directory handle that fails where a test tells it
// to: every file tried, a partial failure named, a write that failed midway aborted.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { saveInto } from '../../folder.js';

const kNames = ['01 Track.wav', '02 Track.wav', '03 Track.wav', 'Playlist.m3u'];
const filesOf = (names) => names.map((name) => ({ name, blob: new Blob([`bytes of ${name}`]) }));

// A folder as the browser's FileSystemDirectoryHandle behaves: a name it does not hold is
// created only when asked to. `fails[name]` names the call that fails for that file
// (getFileHandle, createWritable, write or close) and what it throws; `abortFails` makes abort
// throw too. It keeps what each file ends up holding and which writes were aborted.
function fakeFolder({ fails = {}, abortFails = false, holds = [] } = {}) {
  const folder = { written: new Map(), aborted: [], tried: [] };
  for (const name of holds) folder.written.set(name, 'old bytes');
  const failing = (name, call) => {
    if (fails[name]?.call === call) throw fails[name].error;
  };
  folder.getFileHandle = async (name, options) => {
    folder.tried.push(name);
    failing(name, 'getFileHandle');
    if (!folder.written.has(name) && options?.create !== true) {
      throw new DOMException('A requested file could not be found.', 'NotFoundError');
    }
    return {
      createWritable: async () => {
        failing(name, 'createWritable');
        let data = null;
        return {
          write: async (blob) => {
            failing(name, 'write');
            data = blob;
          },
          close: async () => {
            failing(name, 'close');
            folder.written.set(name, data);
          },
          abort: async () => {
            folder.aborted.push(name);
            if (abortFails) throw new DOMException('The stream is closed.', 'InvalidStateError');
          },
        };
      },
    };
  };
  return folder;
}

// What saveInto came to: the names it gave, or the error's message and notSaved.
const outcomeOf = (folder, files) => saveInto(folder, files).then(
  (names) => ({ names }), (error) => ({ message: error.message, notSaved: error.notSaved }));

test('every file written, replacing one of the same name, and the names given', async () => {
  const files = filesOf(kNames);
  const folder = fakeFolder({ holds: [kNames[1]] });
  assert.deepEqual(await outcomeOf(folder, files), { names: kNames });
  assert.deepEqual([...folder.written.keys()].sort(), kNames);
  for (const file of files) assert.equal(folder.written.get(file.name), file.blob, file.name);
  assert.deepEqual(folder.aborted, []);
  assert.deepEqual(await outcomeOf(fakeFolder(), []), { names: [] });
});

test('a file that cannot be written: the others still are, and it is named', async () => {
  const reasons = {
    getFileHandle: new DOMException('Permission was withdrawn.', 'NotAllowedError'),
    createWritable: new DOMException('The file cannot be replaced.',
                                     'NoModificationAllowedError'),
    write: new DOMException('The disk is full.', 'QuotaExceededError'),
    close: new DOMException('The disk is full.', 'QuotaExceededError'),
  };
  for (const [call, error] of Object.entries(reasons)) {
    for (const abortFails of [false, true]) {
      const what = `${call} fails${abortFails ? ', and so does abort' : ''}`;
      const files = filesOf(kNames);
      const folder = fakeFolder({ fails: { [kNames[1]]: { call, error } }, abortFails,
                                  holds: [kNames[1]] });
      assert.deepEqual(await outcomeOf(folder, files),
                       { message: error.message, notSaved: [kNames[1]] }, what);
      assert.deepEqual(folder.tried, kNames, what);
      for (const file of files) {
        assert.equal(folder.written.get(file.name),
                     file.name === kNames[1] ? 'old bytes' : file.blob, `${what}: ${file.name}`);
      }
      // A writable opened and not closed is aborted, whose file keeps its old bytes.
      const opened = call === 'write' || call === 'close';
      assert.deepEqual(folder.aborted, opened ? [kNames[1]] : [], what);
    }
  }
});

test('several files not written: all named, the first one\'s reason given', async () => {
  const full = new DOMException('The disk is full.', 'QuotaExceededError');
  const denied = new DOMException('Permission was withdrawn.', 'NotAllowedError');
  const folder = fakeFolder({ fails: { [kNames[1]]: { call: 'write', error: full },
                                       [kNames[3]]: { call: 'getFileHandle', error: denied } } });
  assert.deepEqual(await outcomeOf(folder, filesOf(kNames)),
                   { message: full.message, notSaved: [kNames[1], kNames[3]] });
  assert.deepEqual([...folder.written.keys()], [kNames[0], kNames[2]]);
});

test('a folder that refuses every file writes none and names them all', async () => {
  const denied = new DOMException('The user aborted a request.', 'NotAllowedError');
  const fails = Object.fromEntries(kNames.map((name) => [name,
                                                         { call: 'getFileHandle', error: denied }]));
  const folder = fakeFolder({ fails });
  assert.deepEqual(await outcomeOf(folder, filesOf(kNames)),
                   { message: denied.message, notSaved: kNames });
  assert.deepEqual(folder.tried, kNames);
  assert.equal(folder.written.size, 0);
});

// Handles made by a script may reject with anything: the reason is still said.
test('a reason that is not an Error is given as its text', async () => {
  for (const [error, message] of [['busy', 'busy'], [undefined, 'undefined'],
                                  [new Error(''), 'Error'], [Object.create(null), '']]) {
    const folder = fakeFolder({ fails: { [kNames[0]]: { call: 'createWritable', error } } });
    assert.deepEqual(await outcomeOf(folder, filesOf(kNames.slice(0, 2))),
                     { message, notSaved: [kNames[0]] }, message);
  }
});
