// One page worker encoding tracks one after another, in Chromium or Firefox, timed stage by
// stage, against the same tracks encoded natively by the console tool's own steps
// (bench_track_encode), alternating round by round after one untimed warm-up each.
//   node bench/web_track.mjs BROWSER PAGES NATIVE_PROGRAM MUSIC_DAT ROUNDS FORMAT TRACK...
// PAGES is one page, or several as NAME=PATH,NAME=PATH...: builds of the page to compare,
// each round taking them in another order after the native run; each is then also given as
// the median of its rounds' encoder times over the first page's.
// The worker is the page's own (module and worker text as inlined in the page) with one
// change appended after it: its encodeTrack replaced by the same loop with clocks around
// each stage. In the worker, per track:
//   steps      inside gr_encode_steps: the encoder
//   reads      waiting for the pieces of the file the steps read, which the page reads and
//              transfers (worker.js giveInput), and their copy into the module's memory
//   copies     the step's bytes and texts copied out of the module's memory
//   posting    postMessage of each step to the page
// and, in the page, the track's wall time from the job posted to its last step received.
// Each worker compiles the wasm afresh, as a page opened anew does.
// Prints a table: per track and in all, the median of the rounds and their spread (min-max).
import { spawnSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import { launch } from '../web/browser.mjs';
import { kMessages } from '../web/messages.js';

const [browserName, pagesText, native, music, roundsText, format, ...trackTexts] =
  process.argv.slice(2);
const rounds = Number(roundsText);
const tracks = trackTexts.map(Number);
const pages = pagesText.split(',').map((item) => {
  const at = item.indexOf('=');
  return at < 0 ? { name: 'page', path: item } : { name: item.slice(0, at), path: item.slice(at + 1) };
});
const formatIndex = { wav: 0, ogg: 1, mp3: 2 }[format];
if (formatIndex === undefined || tracks.length === 0 || !(rounds > 0)) {
  console.error('usage: node bench/web_track.mjs BROWSER PAGES NATIVE MUSIC ROUNDS FORMAT TRACK...');
  process.exit(2);
}

// Appended to the worker's text: the clocks. The page's worker defines encodeTrack as a
// function of the script, so this assignment is what its job handler calls.
const instrument = `
const benchRead = { ms: 0, count: 0 };
{
  const realGive = giveInput;
  giveInput = async function () {
    const t = performance.now();
    try { return await realGive(); } finally { benchRead.ms += performance.now() - t; benchRead.count++; }
  };
}
encodeTrack = async function (format, number) {
  const clock = { steps: 0, copies: 0, posting: 0, messages: 0, bytes: 0 };
  benchRead.ms = 0;
  benchRead.count = 0;
  const started = performance.now();
  trackReads.clear();
  if (grMusic._gr_begin_track(format, number) !== 1) {
    throw new Error('there is no track ' + number + ' in format ' + format + ' to encode');
  }
  for (;;) {
    const t0 = performance.now();
    const code = grMusic._gr_encode_steps();
    const t1 = performance.now();
    clock.steps += t1 - t0;
    if (code === grMusic._gr_steps_needs_input()) {
      await giveInput();
      continue;
    }
    const result = kResultOf.get(code);
    const at = grMusic._gr_encoded_bytes();
    const count = grMusic._gr_encoded_byte_count();
    const bytes = grMusic.HEAPU8.slice(at, at + count).buffer;
    const text = textAt(grMusic._gr_text());
    const percent = grMusic._gr_percent();
    const t2 = performance.now();
    postMessage(message(kMessages.steps.type, { number, text, bytes, percent, result }), [bytes]);
    const t3 = performance.now();
    clock.copies += t2 - t1;
    clock.posting += t3 - t2;
    clock.messages++;
    clock.bytes += count;
    if (result !== kStepResults.more) break;
  }
  clock.total = performance.now() - started;
  clock.reads = benchRead.ms;
  clock.readCalls = benchRead.count;
  postMessage({ type: 'bench-track', number, clock });
};
`;

// In the page: a worker made of the page's own texts and the clocks, the pieces of the music
// file it asks for read by the page as the page reads them, the tracks encoded in order; per
// track the worker's clocks and the page's wall time.
async function encodeInPage(page) {
  return page.evaluate(async (instrumentText, formatIndex, tracks, types) => {
    const text = (id) => document.getElementById(id).textContent;
    const wasm = Uint8Array.from(atob(text('gr-wasm').trim()), (c) => c.charCodeAt(0));
    const source = text('gr-module') + '\n' + text('gr-worker') + '\n' + instrumentText;
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    const next = (type) => new Promise((resolve, reject) => {
      const listen = (event) => {
        if (event.data.type === type || event.data.type === types.failed) {
          worker.removeEventListener('message', listen);
          if (event.data.type === types.failed) reject(new Error(event.data.message));
          else resolve(event.data);
        }
      };
      worker.addEventListener('message', listen);
    });
    const file = document.getElementById('music').files[0];
    worker.addEventListener('message', (event) => {
      const { type, offset, count } = event.data;
      if (type !== types.read) return;
      const give = (bytes) => worker.postMessage({ type: types.input, offset, bytes },
                                                 bytes ? [bytes] : []);
      file.slice(offset, offset + count).arrayBuffer().then(give, () => give(null));
    });
    worker.postMessage({ type: types.load, wasm: await WebAssembly.compile(wasm) });
    await next(types.info);
    const results = [];
    for (const number of tracks) {
      const started = performance.now();
      let received = 0;
      const count = (event) => {
        if (event.data.type === types.steps) received += event.data.bytes.byteLength;
      };
      worker.addEventListener('message', count);
      const done = next('bench-track');
      worker.postMessage({ type: types.track, format: formatIndex, number });
      const { clock } = await done;
      worker.removeEventListener('message', count);
      if (received !== clock.bytes) throw new Error('the page lost bytes of track ' + number);
      results.push({ number, wall: performance.now() - started, ...clock });
    }
    worker.terminate();
    return results;
  }, instrument, formatIndex, tracks, Object.fromEntries(
    ['failed', 'read', 'input', 'load', 'info', 'steps', 'track']
      .map((name) => [name, kMessages[name].type])));
}

function encodeNative() {
  const run = spawnSync(native, [format, music, ...tracks.map(String)], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`${native} ended with ${run.status}: ${run.stderr}`);
  return run.stdout.trim().split('\n').map((line) => {
    const [number, seconds, bytes] = line.split(' ').map(Number);
    return { number, ms: seconds * 1000, bytes };
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const seconds = (values) => {
  const s = values.map((v) => v / 1000);
  return `${median(s).toFixed(2)} (${Math.min(...s).toFixed(2)}-${Math.max(...s).toFixed(2)})`;
};
const ratio = (values) =>
  `${median(values).toFixed(3)} (${Math.min(...values).toFixed(3)}-${Math.max(...values).toFixed(3)})`;

async function openPage(browser, path) {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(path).href);
  await page.waitForSelector('html[data-ready="true"]');
  await (await page.$('#music')).uploadFile(music);
  return page;
}

const sum = (list, f) => list.reduce((total, t) => total + f(t), 0);
const encoderOf = (t) => t.steps;

const { browser, close } = await launch(browserName);
try {
  for (const entry of pages) entry.page = await openPage(browser, entry.path);
  if (rounds > 1) {
    encodeNative();
    for (const entry of pages) await encodeInPage(entry.page);
  }
  const natives = [];
  for (const entry of pages) entry.webs = [];
  for (let round = 0; round < rounds; round++) {
    natives.push(encodeNative());
    for (let k = 0; k < pages.length; k++) {
      const entry = pages[(k + round) % pages.length];
      entry.webs.push(await encodeInPage(entry.page));
    }
  }
  // Ogg is left out: the page's libvorbis is built with strict floating-point rules, the
  // console tool's is Debian's, so their sizes may differ by a few bytes.
  for (const { name, webs } of pages) {
    for (let i = 0; i < tracks.length && format !== 'ogg'; i++) {
      for (let round = 0; round < rounds; round++) {
        if (natives[round][i].bytes !== webs[round][i].bytes) {
          throw new Error(`${name}, track ${tracks[i]}: ${webs[round][i].bytes} bytes in the ` +
                          `page, ${natives[round][i].bytes} natively`);
        }
      }
    }
  }
  console.log(`| browser | page | job | track | page wall s | in the worker s | steps s | ` +
              `reads s | encoder s | copies s | posting s | messages | native s | ` +
              `encoder / native | page wall / native |`);
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const { name, webs } of pages) {
    const rows = tracks.map((number, i) => ({ number, pick: (f) => webs.map((w) => f(w[i])),
                                              native: natives.map((n) => n[i].ms) }));
    rows.push({
      number: 'all',
      pick: (f) => webs.map((w) => sum(w, f)),
      native: natives.map((n) => sum(n, (t) => t.ms)),
    });
    for (const row of rows) {
      const encoder = row.pick(encoderOf);
      const wall = row.pick((t) => t.wall);
      console.log(`| ${browserName} | ${name} | ${format} | ${row.number} | ${seconds(wall)} | ` +
                  `${seconds(row.pick((t) => t.total))} | ${seconds(row.pick((t) => t.steps))} | ` +
                  `${seconds(row.pick((t) => t.reads))} | ${seconds(encoder)} | ` +
                  `${seconds(row.pick((t) => t.copies))} | ` +
                  `${seconds(row.pick((t) => t.posting))} | ` +
                  `${median(row.pick((t) => t.messages))} | ${seconds(row.native)} | ` +
                  `${ratio(encoder.map((e, r) => e / row.native[r]))} | ` +
                  `${ratio(wall.map((w, r) => w / row.native[r]))} |`);
    }
  }
  if (pages.length > 1) {
    console.log();
    console.log(`| browser | job | page | encoder s, all tracks | encoder / ${pages[0].name}'s, ` +
                'round by round |');
    console.log('|---|---|---|---|---|');
    const first = pages[0].webs.map((w) => sum(w, encoderOf));
    for (const { name, webs } of pages) {
      const encoder = webs.map((w) => sum(w, encoderOf));
      console.log(`| ${browserName} | ${format} | ${name} | ${seconds(encoder)} | ` +
                  `${ratio(encoder.map((e, r) => e / first[r]))} |`);
    }
  }
} finally {
  await close();
}
