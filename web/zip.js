// A zip archive of stored (uncompressed) files, as a Blob: the encoded tracks do not shrink,
// and storing keeps making the archive as cheap as copying. Sizes stay under 4 GiB.

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

function crc32(parts) {
  let crc = 0xffffffff;
  for (const part of parts) {
    const bytes = new Uint8Array(part);
    for (let i = 0; i < bytes.length; i++) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// MS-DOS date and time fields of a local time.
function dosTime(date) {
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const day = ((date.getFullYear() - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  return { time, day };
}

// entries: [{ name, parts: [ArrayBuffer...], blob }]: the parts give the checksum, and the
// archive holds the entry's Blob of them, which the browser keeps once, not a copy.
export function makeZip(entries, date) {
  const encoder = new TextEncoder();
  const { time, day } = dosTime(date);
  const pieces = [];
  const central = [];
  let offset = 0;
  for (const entry of entries) {
    const name = encoder.encode(entry.name);
    const size = entry.blob.size;
    const crc = crc32(entry.parts);
    const local = new DataView(new ArrayBuffer(30));
    // Fields not set, here and in the central record, stay zero: method 0 (stored), no extra
    // field, no comment, no attributes.
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);  // version needed: 2.0
    local.setUint16(6, 0x0800, true);  // names in UTF-8
    local.setUint16(10, time, true);
    local.setUint16(12, day, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, size, true);
    local.setUint32(22, size, true);
    local.setUint16(26, name.length, true);
    pieces.push(local, name, entry.blob);

    const record = new DataView(new ArrayBuffer(46));
    record.setUint32(0, 0x02014b50, true);
    record.setUint16(4, 20, true);
    record.setUint16(6, 20, true);
    record.setUint16(8, 0x0800, true);
    record.setUint16(12, time, true);
    record.setUint16(14, day, true);
    record.setUint32(16, crc, true);
    record.setUint32(20, size, true);
    record.setUint32(24, size, true);
    record.setUint16(28, name.length, true);
    record.setUint32(42, offset, true);
    central.push(record, name);
    offset += 30 + name.length + size;
  }
  const centralSize = central.reduce((sum, piece) => sum + piece.byteLength, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, centralSize, true);
  end.setUint32(16, offset, true);
  return new Blob([...pieces, ...central, end], { type: 'application/zip' });
}
