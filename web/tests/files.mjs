// The console tool's files and output, and the page's read back and compared with them: the
// console as a terminal shows it, Ogg pages apart from their serial number, the downloads, the
// zip's entries and dates.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  closeSync, existsSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync,
  statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sleep } from './common.mjs';
import { consoleText } from './driving.mjs';
import { dosFields, endRecordAt, kEndRecordBytes, readZip } from './zip_reader.mjs';

// How long a download may take on a busy machine: it only fails a case whose file never comes.
const kDownloadTimeoutMs = 5 * 60 * 1000;

// ---- What a console shows of the tool's output: backspaces step back, lines lose trailing blanks

export function screenOf(text) {
  const lines = [''];
  let column = 0;
  for (const char of text) {
    if (char === '\n') {
      lines.push('');
      column = 0;
    } else if (char === '\b') {
      column = Math.max(0, column - 1);
    } else {
      const line = lines[lines.length - 1].padEnd(column);
      lines[lines.length - 1] = line.slice(0, column) + char + line.slice(column + 1);
      column++;
    }
  }
  return lines.map((line) => line.trimEnd()).join('\n').trimEnd();
}

// ---- Ogg: the same pages apart from the serial number and the checksum that covers it ------

const oggCrcTable = new Uint32Array(256).map((_, n) => {
  let c = n << 24;
  for (let k = 0; k < 8; k++) c = c & 0x80000000 ? (c << 1) ^ 0x04c11db7 : c << 1;
  return c >>> 0;
});

function oggPages(bytes, what) {
  const pages = [];
  for (let at = 0; at < bytes.length;) {
    assert.equal(bytes.toString('latin1', at, at + 4), 'OggS', `${what}: no page at ${at}`);
    const segments = bytes[at + 26];
    let size = 27 + segments;
    for (let i = 0; i < segments; i++) size += bytes[at + 27 + i];
    pages.push(bytes.subarray(at, at + size));
    at += size;
  }
  return pages;
}

function assertSameOgg(actual, expected, what) {
  const got = oggPages(actual, what);
  const want = oggPages(expected, `${what} (console tool)`);
  assert.equal(got.length, want.length, `${what}: page count`);
  const serial = got[0].readUInt32LE(14);
  got.forEach((page, i) => {
    assert.equal(page.readUInt32LE(14), serial, `${what}: page ${i} has another serial`);
    const blank = Buffer.from(page);
    blank.fill(0, 22, 26);
    let crc = 0;
    for (const byte of blank) crc = ((crc << 8) ^ oggCrcTable[((crc >>> 24) ^ byte) & 0xff]) >>> 0;
    assert.equal(page.readUInt32LE(22), crc, `${what}: page ${i} checksum`);
    const masked = (p) => Buffer.concat([p.subarray(0, 14), p.subarray(18, 22), p.subarray(26)]);
    assert.ok(masked(page).equals(masked(want[i])), `${what}: page ${i} differs`);
  });
}

export function assertSameFile(name, actual, expected) {
  if (name.endsWith('.ogg')) return assertSameOgg(actual, expected, name);
  assert.ok(actual.equals(expected), `${name}: ${actual.length} bytes differ from the ` +
            `console tool's ${expected.length}`);
}

// ---- What the console tool wrote and printed for a format ----------------------------------

// Its files in ROOT/FORMAT/, its output in ROOT/FORMAT.stdout (tests/CMakeLists.txt's
// web_expected_FORMAT): the screen it showed, its files' names, a reader of each, the
// playlist's name and the tracks in order, as the playlist lists them.
export function toolOutput(root, format) {
  const dir = join(root, format);
  const screen = screenOf(readFileSync(join(root, `${format}.stdout`), 'latin1'));
  const names = readdirSync(dir).sort();
  const file = (name) => readFileSync(join(dir, name));
  const playlistName = names.find((name) => !screen.includes(`"${name}"`));
  const trackNames = file(playlistName).toString('latin1').trimEnd().split('\n');
  return { screen, names, file, playlistName, trackNames };
}

// The page's console, its links and every linked file are the console tool's.
export async function assertToolRun(page, context, format, what) {
  const expected = context.expected(format);
  assert.equal(await consoleText(page), expected.screen, `${what}: console`);
  const files = await readLinks(page, context.downloads);
  assert.deepEqual(Object.keys(files).sort(), expected.names, `${what}: files`);
  for (const name of expected.names) assertSameFile(name, files[name], expected.file(name));
  return files;
}

// The page offers the first `count` tracks of the console tool's run, each the console tool's
// file, and their playlist, the first `count` lines of the console tool's.
export async function assertFirstTracksOffered(page, context, expected, count, what) {
  const whole = expected.trackNames.slice(0, count);
  const files = await readLinks(page, context.downloads);
  assert.deepEqual(Object.keys(files).sort(), [...whole, expected.playlistName].sort(),
                   `${what}: files`);
  for (const name of whole) assertSameFile(name, files[name], expected.file(name));
  const playlist = expected.file(expected.playlistName).toString('latin1').split('\n');
  assert.equal(files[expected.playlistName].toString('latin1'),
               playlist.slice(0, count).join('\n') + '\n', `${what}: the playlist`);
}

// ---- Reading the links back ---------------------------------------------------------------

// A zip is whole once its end record is there and accounts for every byte before it.
function zipWhole(path, size) {
  if (size < kEndRecordBytes) return false;
  const tail = Buffer.alloc(kEndRecordBytes);
  const fd = openSync(path, 'r');
  try {
    readSync(fd, tail, 0, kEndRecordBytes, size - kEndRecordBytes);
  } finally {
    closeSync(fd);
  }
  const end = endRecordAt(tail, 0);
  return end !== null && end.centralAt + end.centralSize === size - kEndRecordBytes;
}

// A download, once the browser has written all of it: `bytes` long, the size the page states
// beside the link, or without a size a zip whose end record is there. A browser may make the
// file before it writes it, and under load may pause between writes.
export async function downloaded(dir, name, bytes) {
  const path = join(dir, name);
  const whole = () => {
    if (readdirSync(dir).some((n) => /\.(part|crdownload)$/.test(n)) || !existsSync(path)) {
      return false;
    }
    const size = statSync(path).size;
    return bytes !== undefined ? size === bytes : zipWhole(path, size);
  };
  for (const started = Date.now(); Date.now() - started < kDownloadTimeoutMs;) {
    if (whole()) return readFileSync(path);
    await sleep(200);
  }
  const size = existsSync(path) ? statSync(path).size : 'no';
  throw new Error(`${name} was not downloaded: ${size} bytes of ` +
                  `${bytes ?? 'a whole zip'} in ${kDownloadTimeoutMs} ms`);
}

// The size the page states beside a file's link.
export const statedSize = (page, name) => page.$eval(`#files a[download="${name}"]`, (a) => {
  const stated = /\(([\d,]+) bytes?\)/.exec(a.parentElement.textContent);
  return stated ? Number(stated[1].replaceAll(',', '')) : -1;
});

// The names the page's links download as, in the page's order.
export const linkNames = (page) => page.$$eval('#files a',
                                              (as) => as.map((a) => a.getAttribute('download')));

// Every file the page links to, downloaded; the folder is emptied first, so that a name
// downloaded before is not saved under another.
export async function readLinks(page, downloads) {
  for (const name of readdirSync(downloads)) rmSync(join(downloads, name), { force: true });
  const files = {};
  for (const name of await linkNames(page)) {
    const bytes = await statedSize(page, name);
    assert.ok(bytes >= 0, `the page states no size beside ${name}`);
    await page.$eval(`#files a[download="${name}"]`, (a) => a.click());
    files[name] = await downloaded(downloads, name, bytes);
  }
  return files;
}

export function unzipped(zip) {
  const dir = mkdtempSync(join(tmpdir(), 'gr-music-zip-'));
  try {
    writeFileSync(join(dir, 'all.zip'), zip);
    execFileSync('unzip', ['-q', 'all.zip', '-d', 'out'], { cwd: dir });  // checks every CRC
    const out = join(dir, 'out');
    return Object.fromEntries(readdirSync(out).map((n) => [n, readFileSync(join(out, n))]));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---- The zip's dates: each entry's local and central record ----------------------------

function zipStamps(zip) {
  return readZip(zip).entries.flatMap(({ central, local }) => [
    { what: `${central.name} (central record)`, time: central.time, day: central.date },
    { what: `${central.name} (local record)`, time: local.time, day: local.date },
  ]);
}

// Every entry is stamped with a valid local date and time between the two instants; MS-DOS
// times count in two-second steps, so the earlier instant is rounded down to one.
export function assertZipDates(zip, earliest, latest) {
  const floor = new Date(Math.floor(earliest.getTime() / 2000) * 2000);
  for (const { what, time, day } of zipStamps(zip)) {
    const fields = dosFields(day, time);
    const text = JSON.stringify(fields);
    assert.ok(fields.month >= 1 && fields.month <= 12 && fields.day >= 1 && fields.hours < 24 &&
              fields.minutes < 60 && fields.seconds < 60, `zip: ${what} is dated ${text}`);
    const date = new Date(fields.year, fields.month - 1, fields.day, fields.hours,
                          fields.minutes, fields.seconds);
    assert.equal(date.getDate(), fields.day, `zip: ${what} is dated ${text}`);
    assert.ok(date >= floor && date <= latest,
              `zip: ${what} is dated ${date.toString()}, not between the run's start ` +
              `${floor.toString()} and the download ${latest.toString()}`);
  }
}

