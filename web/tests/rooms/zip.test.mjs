// The zip of the offered files (zip.js), read back field by field: stored entries whose names,
// sizes, checksums, local times and offsets a reader of the format finds.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { makeZip } from '../../zip.js';

// CRC-32 bit by bit, not by zip.js's table.
function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function entry(name, ...parts) {
  const buffers = parts.map((part) => Uint8Array.from(part).buffer);
  return { name, parts: buffers, blob: new Blob(buffers) };
}

test('a zip of stored files, as a reader finds them', async () => {
  const big = Array.from({ length: 70000 }, (_, i) => (i * 31) & 0xff);
  const entries = [
    entry('01 Überture.wav', big.slice(0, 40000), big.slice(40000)),
    entry('empty.bin'),
    entry('Gloamreach.m3u', [...new TextEncoder().encode('#EXTM3U\n')]),
  ];
  const date = new Date(2026, 11, 25, 13, 45, 58);  // local time, as a zip's are
  const zip = new Uint8Array(await makeZip(entries, date).arrayBuffer());
  const view = new DataView(zip.buffer);
  const decoder = new TextDecoder();
  const dosTime = (13 << 11) | (45 << 5) | (58 >> 1);
  const dosDate = ((2026 - 1980) << 9) | (12 << 5) | 25;

  const end = zip.length - 22;
  assert.equal(view.getUint32(end, true), 0x06054b50);
  assert.equal(view.getUint16(end + 8, true), 3);
  assert.equal(view.getUint16(end + 10, true), 3);
  const centralSize = view.getUint32(end + 12, true);
  let central = view.getUint32(end + 16, true);
  assert.equal(central + centralSize, end);
  assert.equal(view.getUint16(end + 20, true), 0, 'no comment');

  for (const { name, parts } of entries) {
    const bytes = new Uint8Array(parts.flatMap((part) => [...new Uint8Array(part)]));
    assert.equal(view.getUint32(central, true), 0x02014b50, name);
    assert.equal(view.getUint16(central + 8, true), 0x0800, 'names in UTF-8');
    assert.equal(view.getUint16(central + 10, true), 0, 'stored');
    assert.equal(view.getUint16(central + 12, true), dosTime);
    assert.equal(view.getUint16(central + 14, true), dosDate);
    assert.equal(view.getUint32(central + 16, true), crc32(bytes), name);
    assert.equal(view.getUint32(central + 20, true), bytes.length);
    assert.equal(view.getUint32(central + 24, true), bytes.length);
    const nameLength = view.getUint16(central + 28, true);
    assert.equal(view.getUint16(central + 30, true) + view.getUint16(central + 32, true), 0);
    assert.equal(decoder.decode(zip.subarray(central + 46, central + 46 + nameLength)), name);
    const local = view.getUint32(central + 42, true);
    assert.equal(view.getUint32(local, true), 0x04034b50, name);
    assert.equal(view.getUint16(local + 6, true), 0x0800, 'names in UTF-8');
    assert.equal(view.getUint16(local + 8, true), 0);
    assert.equal(view.getUint16(local + 10, true), dosTime);
    assert.equal(view.getUint16(local + 12, true), dosDate);
    assert.equal(view.getUint32(local + 14, true), crc32(bytes));
    assert.equal(view.getUint32(local + 18, true), bytes.length);
    assert.equal(view.getUint16(local + 26, true), nameLength);
    assert.equal(view.getUint16(local + 28, true), 0);
    const data = local + 30 + nameLength;
    assert.deepEqual(zip.subarray(data, data + bytes.length), bytes, name);
    central += 46 + nameLength;
  }
  assert.equal(central, end);
});
