// A zip read as a player's unzip tool reads it: the end record found from the end of the file,
// the central directory it points to, each entry's local header and data, all little-endian
// as the format has them. The zip's tests (rooms/zip.test.mjs) and the page's (files.mjs) read
// the page's zips with it; it uses node's assert alone, so that the rooms' tests stay in node.
import assert from 'node:assert/strict';

export const kZipSignatures = { local: 0x04034b50, central: 0x02014b50, end: 0x06054b50 };
export const kEndRecordBytes = 22;

const viewOf = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

// The end record's fields, where `bytes` holds one at `at`; null where its signature is not.
export function endRecordAt(bytes, at) {
  const view = viewOf(bytes);
  const u16 = (offset) => view.getUint16(at + offset, true);
  const u32 = (offset) => view.getUint32(at + offset, true);
  if (at < 0 || at + kEndRecordBytes > bytes.length || u32(0) !== kZipSignatures.end) return null;
  return {
    at, disk: u16(4), centralDisk: u16(6), entriesOnDisk: u16(8), entries: u16(10),
    centralSize: u32(12), centralAt: u32(16), commentLength: u16(20),
  };
}

// The archive: its end record (searched for from the end, past any comment) and its entries
// in the central directory's order, each field read where the format puts it, and each
// entry's data where its local header says it starts.
export function readZip(zip) {
  const view = viewOf(zip);
  const u16 = (at) => view.getUint16(at, true);
  const u32 = (at) => view.getUint32(at, true);
  const name = (at, length) => new TextDecoder('utf-8', { fatal: true })
    .decode(zip.subarray(at, at + length));
  let end = null;
  for (let at = zip.length - kEndRecordBytes; at >= 0 && end === null; at--) {
    end = endRecordAt(zip, at);
  }
  assert.ok(end !== null, 'no end record');
  const entries = [];
  let record = end.centralAt;
  for (let i = 0; i < end.entries; i++) {
    assert.equal(u32(record), kZipSignatures.central, `central record ${i}`);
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
    assert.equal(u32(local), kZipSignatures.local, `the local header of ${central.name}`);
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

// An MS-DOS date and time's fields, as an entry's header holds them: local time, to the even
// second.
export const dosFields = (date, time) => ({
  year: 1980 + (date >> 9), month: (date >> 5) & 15, day: date & 31,
  hours: time >> 11, minutes: (time >> 5) & 63, seconds: (time & 31) * 2,
});
