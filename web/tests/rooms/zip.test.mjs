// The zip of the offered files (zip.js), read back as a player's unzip tool reads it: the end
// record found from the end of the file, the central directory it points to, each entry's
// local header and data, all little-endian as the format has them. Where python3 is found,
// its zipfile reads the same archives too.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import zlib from 'node:zlib';
import { makeZip } from '../../zip.js';

// node's own CRC-32 where it has one (since 20.15); bit by bit where it has not.
const crc32 = zlib.crc32 ?? ((bytes) => {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
});

const kSignatures = { local: 0x04034b50, central: 0x02014b50, end: 0x06054b50 };
const kUtf8Names = 1 << 11;  // general purpose flag bit 11

// The archive as a reader sees it. Each field is read where the format puts it, and each
// entry's data where its local header says it starts.
function readZip(zip) {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const u16 = (at) => view.getUint16(at, true);
  const u32 = (at) => view.getUint32(at, true);
  const name = (at, length) => new TextDecoder('utf-8', { fatal: true })
    .decode(zip.subarray(at, at + length));
  // The end record: its signature, searched for from the end, past any comment.
  let at = zip.length - 22;
  while (at >= 0 && u32(at) !== kSignatures.end) at--;
  assert.ok(at >= 0, 'no end record');
  const end = {
    at, disk: u16(at + 4), centralDisk: u16(at + 6), entriesOnDisk: u16(at + 8),
    entries: u16(at + 10), centralSize: u32(at + 12), centralAt: u32(at + 16),
    commentLength: u16(at + 20),
  };
  const entries = [];
  let record = end.centralAt;
  for (let i = 0; i < end.entries; i++) {
    assert.equal(u32(record), kSignatures.central, `central record ${i}`);
    const nameLength = u16(record + 28);
    const central = {
      madeBy: u16(record + 4), needed: u16(record + 6), flags: u16(record + 8),
      method: u16(record + 10), time: u16(record + 12), date: u16(record + 14),
      crc: u32(record + 16), compressedSize: u32(record + 20), size: u32(record + 24),
      disk: u16(record + 34), internal: u16(record + 36), external: u32(record + 38),
      localAt: u32(record + 42), name: name(record + 46, nameLength),
    };
    record += 46 + nameLength + u16(record + 30) + u16(record + 32);
    const local = central.localAt;
    assert.equal(u32(local), kSignatures.local, `the local header of ${central.name}`);
    const localNameLength = u16(local + 26);
    const dataAt = local + 30 + localNameLength + u16(local + 28);
    entries.push({
      central,
      local: {
        needed: u16(local + 4), flags: u16(local + 6), method: u16(local + 8),
        time: u16(local + 10), date: u16(local + 12), crc: u32(local + 14),
        compressedSize: u32(local + 18), size: u32(local + 22),
        name: name(local + 30, localNameLength),
      },
      localAt: local,
      dataAt,
      data: zip.subarray(dataAt, dataAt + central.compressedSize),
    });
  }
  assert.equal(record, end.centralAt + end.centralSize, 'the central directory\'s size');
  return { end, entries };
}

// An MS-DOS date and time as local time, to the even second.
const fromDos = (date, time) => new Date(1980 + (date >> 9), ((date >> 5) & 15) - 1, date & 31,
                                         time >> 11, (time >> 5) & 63, (time & 31) * 2);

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
