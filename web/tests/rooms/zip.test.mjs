// The zip of the offered files (zip.js), read back as a player's unzip tool reads it
// (zip_reader.mjs, which the page's tests read the page's zips with). Where python3 is found,
// its zipfile reads the same archives too.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import zlib from 'node:zlib';
import { makeZip } from '../../zip.js';
import { dosFields, readZip } from '../zip_reader.mjs';

// node's own CRC-32 where it has one (since 20.15); bit by bit where it has not.
const crc32 = zlib.crc32 ?? ((bytes) => {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
});

const kUtf8Names = 1 << 11;  // general purpose flag bit 11

// An MS-DOS date and time as local time, to the even second.
const fromDos = (date, time) => {
  const { year, month, day, hours, minutes, seconds } = dosFields(date, time);
  return new Date(year, month - 1, day, hours, minutes, seconds);
};

function entry(name, ...parts) {
  const buffers = parts.map((part) => Uint8Array.from(part).buffer);
  return { name, parts: buffers, blob: new Blob(buffers) };
}
const bytesOf = ({ parts }) => Uint8Array.from(parts.flatMap((part) => [...new Uint8Array(part)]));
const big = Array.from({ length: 70000 }, (_, i) => (i * 31 + (i >> 8)) & 0xff);

const kCases = [
  { name: 'no files', entries: [], date: new Date(2026, 11, 25, 13, 45, 58) },
  { name: 'one file', entries: [entry('01 Track.wav', big.slice(0, 1000))],
    date: new Date(1980, 0, 1, 0, 0, 0) },
  { name: 'several files, one in two parts, one empty',
    entries: [entry('01 Overture.dat', big.slice(0, 40000), big.slice(40000)),
              entry('empty.bin'),
              entry('Gloamreach.m3u', [...new TextEncoder().encode('#EXTM3U\n')])],
    date: new Date(2107, 11, 31, 23, 59, 59) },
  { name: 'names beyond ASCII',
    entries: [entry('01 Überture.m3u', [1, 2, 3]), entry('夜の曲 🎵.wav', [4, 5])],
    date: new Date(2031, 6, 4, 9, 7, 31) },
  { name: 'an empty file alone', entries: [entry('nothing.wav')],
    date: new Date(2000, 1, 29, 12, 0, 0) },
];

async function archive({ entries, date }) {
  const blob = makeZip(entries, date);
  return { blob, zip: new Uint8Array(await blob.arrayBuffer()) };
}

test('a zip of stored files, as a reader finds them', async () => {
  for (const { name: what, entries, date } of kCases) {
    const { blob, zip } = await archive({ entries, date });
    assert.equal(blob.type, 'application/zip', what);
    const { end, entries: found } = readZip(zip);
    assert.deepEqual([end.disk, end.centralDisk, end.commentLength], [0, 0, 0], what);
    assert.equal(end.entriesOnDisk, entries.length, what);
    assert.equal(end.entries, entries.length, what);
    assert.equal(end.at + 22, zip.length, `${what}: the end record ends the file`);
    assert.deepEqual(found.map((each) => each.central.name), entries.map((each) => each.name));
    // The entries, one after another from the start, then the central directory, then the end.
    let next = 0;
    for (const [i, { central, local, localAt, dataAt, data }] of found.entries()) {
      const bytes = bytesOf(entries[i]);
      const where = `${what}: ${central.name}`;
      assert.equal(localAt, next, where);
      next = dataAt + data.length;
      assert.deepEqual(data, bytes, where);
      // Made by MS-DOS (no file attributes), as zip 2.0; extracted by any reader of 2.0.
      assert.equal(central.madeBy >> 8, 0, where);
      assert.ok((central.madeBy & 0xff) >= central.needed, where);
      for (const header of [central, local]) {
        assert.ok(header.needed >= 10 && header.needed <= 20, `${where}: needs ${header.needed}`);
        assert.equal(header.flags, kUtf8Names, `${where}: flags`);
        assert.equal(header.method, 0, `${where}: stored`);
        assert.equal(header.crc, crc32(bytes), `${where}: CRC-32`);
        assert.equal(header.compressedSize, bytes.length, where);
        assert.equal(header.size, bytes.length, where);
        assert.equal(header.name, entries[i].name, where);
        assert.equal(fromDos(header.date, header.time).getTime(),
                     new Date(date).setSeconds(date.getSeconds() & ~1), `${where}: time`);
      }
      assert.deepEqual([central.disk, central.internal, central.external], [0, 0, 0], where);
    }
    assert.equal(end.centralAt, next, `${what}: the central directory follows the data`);
    assert.equal(end.centralAt + end.centralSize, end.at, what);
  }
});

// A second reader, independent of this file's: python3's zipfile, where there is one.
const python = spawnSync('python3', ['-c', 'import zipfile'], { stdio: 'ignore' });
test('python3\'s zipfile reads the same archives', { skip: python.status !== 0 && 'no python3' },
     async () => {
       const folder = mkdtempSync(join(tmpdir(), 'gr-zip-'));
       try {
         const paths = [];
         for (const [i, each] of kCases.entries()) {
           paths.push(join(folder, `${i}.zip`));
           writeFileSync(paths.at(-1), (await archive(each)).zip);
         }
         const script = [
           'import json, sys, zipfile',
           'out = []',
           'for path in sys.argv[1:]:',
           '    with zipfile.ZipFile(path) as z:',
           '        assert z.testzip() is None',
           '        out.append([[i.filename, i.file_size, i.compress_type, i.flag_bits,',
           '                     list(i.date_time), z.read(i).hex()] for i in z.infolist()])',
           'print(json.dumps(out))',
         ].join('\n');
         const read = spawnSync('python3', ['-c', script, ...paths], { encoding: 'utf8' });
         assert.equal(read.status, 0, read.stderr);
         const expected = kCases.map(({ entries, date }) => entries.map((each) => [
           each.name, bytesOf(each).length, 0, kUtf8Names,
           [date.getFullYear(), date.getMonth() + 1, date.getDate(), date.getHours(),
            date.getMinutes(), date.getSeconds() & ~1],
           Buffer.from(bytesOf(each)).toString('hex'),
         ]));
         assert.deepEqual(JSON.parse(read.stdout), expected);
       } finally {
         rmSync(folder, { recursive: true, force: true });
       }
     });
