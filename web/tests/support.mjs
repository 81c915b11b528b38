// What the page's cases share: the console tool's screen, the files compared with its own,
// the downloads read back, the zip's records, the page's policy tried from inside, its rows
// watched, its license texts read back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  closeSync, existsSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync,
  statSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const env = (name) => {
  assert.ok(process.env[name], `${name} is not set`);
  return process.env[name];
};
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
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

// ---- Reading the links back ---------------------------------------------------------------

// A zip is whole once its end record is there and accounts for every byte before it.
function zipWhole(path, size) {
  if (size < 22) return false;
  const end = Buffer.alloc(22);
  const fd = openSync(path, 'r');
  try {
    readSync(fd, end, 0, 22, size - 22);
  } finally {
    closeSync(fd);
  }
  return end.readUInt32LE(0) === 0x06054b50 &&
         end.readUInt32LE(16) + end.readUInt32LE(12) === size - 22;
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

// Every file the page links to, downloaded; the folder is emptied first, so that a name
// downloaded before is not saved under another.
export async function readLinks(page, downloads) {
  for (const name of readdirSync(downloads)) rmSync(join(downloads, name), { force: true });
  const links = await page.$$eval('#files a', (as) => as.map((a) => a.getAttribute('download')));
  const files = {};
  for (const name of links) {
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

// ---- The zip's dates: each entry's local and central record, read from the end record on --

function zipStamps(zip) {
  const end = zip.lastIndexOf(Buffer.from('PK\x05\x06', 'latin1'));
  assert.ok(end >= 0, 'zip: no end record');
  const stamps = [];
  let at = zip.readUInt32LE(end + 16);
  for (let i = 0; i < zip.readUInt16LE(end + 10); i++) {
    assert.equal(zip.readUInt32LE(at), 0x02014b50, `zip: no central record ${i}`);
    const nameLength = zip.readUInt16LE(at + 28);
    const name = zip.toString('utf8', at + 46, at + 46 + nameLength);
    const local = zip.readUInt32LE(at + 42);
    assert.equal(zip.readUInt32LE(local), 0x04034b50, `zip: ${name} has no local record`);
    stamps.push({ what: `${name} (central record)`, time: zip.readUInt16LE(at + 12),
                  day: zip.readUInt16LE(at + 14) });
    stamps.push({ what: `${name} (local record)`, time: zip.readUInt16LE(local + 10),
                  day: zip.readUInt16LE(local + 12) });
    at += 46 + nameLength + zip.readUInt16LE(at + 30) + zip.readUInt16LE(at + 32);
  }
  return stamps;
}

// Every entry is stamped with a valid local date and time between the two instants; MS-DOS
// times count in two-second steps, so the earlier instant is rounded down to one.
export function assertZipDates(zip, earliest, latest) {
  const floor = new Date(Math.floor(earliest.getTime() / 2000) * 2000);
  for (const { what, time, day } of zipStamps(zip)) {
    const fields = {
      year: 1980 + (day >> 9), month: (day >> 5) & 15, day: day & 31,
      hours: time >> 11, minutes: (time >> 5) & 63, seconds: (time & 31) * 2,
    };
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

// ---- The rows: every change recorded in the page as it happens --------------------------------

export async function watchRows(page) {
  await page.evaluate(() => {
    const list = document.getElementById('tracks');
    const rows = () => [...list.querySelectorAll('li')].map((li) => ({
      track: li.dataset.track,
      name: li.querySelector('.name')?.textContent,
      figure: li.querySelector('.figure')?.textContent,
      value: li.querySelector('progress')?.value,
      max: li.querySelector('progress')?.max,
    }));
    window.grRowLog = [];
    let last = '';
    new MutationObserver(() => {
      const now = rows();
      const text = JSON.stringify(now);
      if (text !== last) window.grRowLog.push(now);
      last = text;
    }).observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

export const rowsNow = (page) => page.$$eval('#tracks li', (lis) => lis.map((li) => ({
  track: li.dataset.track,
  name: li.querySelector('.name')?.textContent,
  figure: li.querySelector('.figure')?.textContent,
  value: li.querySelector('progress')?.value,
  max: li.querySelector('progress')?.max,
})));

// Each row names its own track, its figure and bar agree and only grow, and at the end every
// row reads 100 % with its bar full.
export async function assertRowsGrew(page, names) {
  const log = await page.evaluate(() => window.grRowLog);
  const final = await rowsNow(page);
  const highest = names.map(() => -1);
  for (const [at, rows] of [...log, final].entries()) {
    if (rows.length === 0) continue;
    assert.equal(rows.length, names.length, `rows at change ${at}`);
    rows.forEach((row, i) => {
      const where = `row ${i + 1} at change ${at} (${JSON.stringify(row)})`;
      assert.equal(row.track, String(i + 1), where);
      assert.equal(row.name, names[i], where);
      const figure = /^(\d+) %$/.exec(row.figure);
      if (!figure) {
        assert.equal(row.figure, '', where);
        assert.equal(highest[i], -1, `${where}: the figure went blank`);
        assert.equal(row.value, 0, where);
        return;
      }
      const percent = Number(figure[1]);
      assert.ok(percent >= highest[i], `${where}: down from ${highest[i]} %`);
      assert.equal(row.value, percent, `${where}: the bar disagrees`);
      highest[i] = percent;
    });
  }
  assert.deepEqual(final.map((row) => [row.figure, row.value]),
                   names.map(() => ['100 %', final[0].max]), 'the rows at the end');
  assert.ok(final[0].max > 0);
}

// ---- The page's policy, and requests tried from inside the page ---------------------------

// What an engine driven through WebDriver does not report of the page, recorded in it once it
// has loaded: its errors, and each request its policy refused, which the page tried.
export async function watchPageReports(page) {
  await page.evaluate(() => {
    window.grReports = [];
    addEventListener('error', (event) => window.grReports.push(`page error: ${event.message}`));
    addEventListener('unhandledrejection',
                     (event) => window.grReports.push(`page error: ${event.reason}`));
    document.addEventListener('securitypolicyviolation', (event) => window.grReports.push(
      `request refused by the policy: ${event.blockedURI} (${event.effectiveDirective})`));
  });
}

// Reports so far, with every resource the page loaded but itself, blob: and data: URLs.
export const pageReports = (page, url) => page.evaluate((own) => [
  ...window.grReports,
  ...performance.getEntriesByType('resource').map((entry) => entry.name)
    .filter((name) => name !== own && !/^(blob|data):/.test(name))
    .map((name) => `request: ${name}`),
], url);

// Forgets the reports so far: the requests a case tried on purpose.
export const forgetPageReports = (page) => page.evaluate(() => {
  window.grReports.length = 0;
  performance.clearResourceTimings();
});

// A server on 127.0.0.1 that would answer anything, counting every connection made to it.
export async function trapServer() {
  const seen = [];
  const gif = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
  const server = createServer((request, response) => {
    seen.push(request.url);
    const headers = { 'access-control-allow-origin': '*', 'cache-control': 'no-store' };
    if (request.url.includes('events')) {
      response.writeHead(200, { ...headers, 'content-type': 'text/event-stream' });
      response.end('data: x\n\n');
    } else if (request.url.includes('image')) {
      response.writeHead(200, { ...headers, 'content-type': 'image/gif' }).end(gif);
    } else {
      response.writeHead(200, { ...headers, 'content-type': 'text/plain' }).end('x');
    }
  });
  let connections = 0;
  server.on('connection', () => connections++);
  server.on('upgrade', (request, socket) => {
    seen.push(request.url);
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    connections: () => connections,
    seen,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The policy the page declares lets it connect nowhere.
export async function assertPolicyAdmitsNoConnection(page) {
  const policies = await page.$$eval('meta[http-equiv]', (metas) => metas
    .filter((m) => m.httpEquiv.toLowerCase() === 'content-security-policy')
    .map((m) => m.content));
  assert.equal(policies.length, 1, `the page declares ${policies.length} policies`);
  const directives = new Map();
  for (const directive of policies[0].split(';')) {
    const [name, ...sources] = directive.trim().split(/\s+/);
    if (name && !directives.has(name.toLowerCase())) directives.set(name.toLowerCase(), sources);
  }
  const connect = directives.get('connect-src') ?? directives.get('default-src');
  assert.deepEqual(connect, ["'none'"], `connect-src of the policy "${policies[0]}"`);
}

// Every way a page script can reach a server, tried on each target from the page and from a
// worker of its own: none may answer. Every URL tried holds kProbe, for the browser's reports
// of each refusal to be told from other errors.
export const kProbe = '/gr-probe-';
export async function assertRequestsRefused(page, targets) {
  const outcomes = await page.evaluate(async (bases) => {
    const answer = (promise) => Promise.race(
      [promise, new Promise((resolve) => setTimeout(() => resolve('no answer'), 5000))]);
    const attempts = {
      fetch: (base) => fetch(base + '/gr-probe-fetch').then(() => 'answered', () => 'refused'),
      xhr: (base) => new Promise((resolve) => {
        const request = new XMLHttpRequest();
        request.onload = () => resolve('answered');
        request.onerror = () => resolve('refused');
        try {
          request.open('GET', base + '/gr-probe-xhr');
          request.send();
        } catch (error) {
          resolve('refused');
        }
      }),
      websocket: (base) => new Promise((resolve) => {
        try {
          const socket = new WebSocket(base.replace(/^http/, 'ws') + '/gr-probe-socket');
          socket.onopen = () => resolve('answered');
          socket.onerror = () => resolve('refused');
        } catch (error) {
          resolve('refused');
        }
      }),
      eventsource: (base) => new Promise((resolve) => {
        try {
          const source = new EventSource(base + '/gr-probe-events');
          source.onmessage = () => resolve('answered');
          source.onerror = () => {
            source.close();
            resolve('refused');
          };
        } catch (error) {
          resolve('refused');
        }
      }),
      image: (base) => new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve('answered');
        image.onerror = () => resolve('refused');
        image.src = base + '/gr-probe-image.gif';
      }),
      // The browser queues a beacon and never says whether it left: the server tells.
      beacon: (base) => {
        try {
          navigator.sendBeacon(base + '/gr-probe-beacon', 'x');
        } catch (error) {}
        return 'refused';
      },
      worker: (base) => new Promise((resolve) => {
        const code = `fetch(${JSON.stringify(base + '/gr-probe-worker')})
          .then(() => postMessage('answered'), () => postMessage('refused'));`;
        const worker = new Worker(URL.createObjectURL(new Blob([code])));
        worker.onmessage = (event) => {
          worker.terminate();
          resolve(event.data);
        };
        worker.onerror = (event) => {
          event.preventDefault();
          resolve('refused');
        };
      }),
    };
    const outcomes = {};
    for (const base of bases) {
      for (const [name, attempt] of Object.entries(attempts)) {
        outcomes[`${name} ${base}`] = await answer(Promise.resolve().then(() => attempt(base)));
      }
    }
    return outcomes;
  }, targets);
  const refused = Object.fromEntries(Object.keys(outcomes).map((what) => [what, 'refused']));
  assert.deepEqual(outcomes, refused, 'requests from inside the page');
}

// ---- The licenses section against the files it shows ---------------------------------------

// Each file built into the page, and the words its title must hold.
function licenseFiles() {
  const sources = env('GR_LIBRARY_SOURCES');
  const files = [{ path: join(env('GR_SOURCE_DIR'), 'LICENSE'), words: ['GR_MUSIC', 'LICENSE'] }];
  for (const binary of ['libogg-dev', 'libvorbis-dev', 'libmp3lame-dev']) {
    const tree = execFileSync('dpkg-query', ['-W', '-f=${source:Package}-${source:Version}',
                                             binary], { encoding: 'utf8' }).replace(/-\d+:/, '-');
    for (const name of ['COPYING', 'debian/copyright']) {
      files.push({ path: join(sources, tree, name), words: [tree, name] });
    }
  }
  files.push({
    path: join(env('GR_EMSCRIPTEN_ROOT'), 'system/lib/libc/musl/COPYRIGHT'),
    words: ['musl', 'COPYRIGHT'],
  });
  const emscripten = execFileSync('dpkg-query', ['-W', '-f=${Version}', 'emscripten'],
                                  { encoding: 'utf8' });
  files.push({ path: '/usr/share/doc/emscripten/copyright',
               words: ['emscripten', emscripten, 'copyright'] });
  return files;
}

// Under each title the section shows the whole file it names, as the file has it.
export async function assertLicenses(page) {
  const sections = await page.$$eval('#licenses h3', (titles) => titles.map((title) => {
    const text = title.nextElementSibling;
    return { title: title.textContent,
             text: text?.tagName === 'PRE' ? text.textContent : null,
             children: text?.children.length };
  }));
  const files = licenseFiles();
  assert.equal(sections.length, files.length,
               `license sections: ${sections.map((s) => s.title).join(' | ')}`);
  for (const { path, words } of files) {
    const titled = sections.filter((s) => words.every((word) => s.title.includes(word)));
    assert.equal(titled.length, 1, `license sections titled with ${words.join(', ')}`);
    const expected = readFileSync(path, 'utf8');
    const { title, text, children } = titled[0];
    assert.equal(children, 0, `"${title}": markup inside the text`);
    if (text !== expected) {
      let at = 0;
      while (at < expected.length && text?.[at] === expected[at]) at++;
      assert.fail(`"${title}" shows ${text?.length} characters of ${path}'s ` +
                  `${expected.length}, first differing at ${at}: ` +
                  `${JSON.stringify(text?.slice(at, at + 40))} for ` +
                  `${JSON.stringify(expected.slice(at, at + 40))}`);
    }
  }
}
