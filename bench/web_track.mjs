// One page worker encoding tracks one after another, in Chromium or Firefox, timed stage by
// stage, against the same tracks encoded natively by the console tool's own steps
// (bench_track_encode), alternating round by round after one untimed warm-up each.
//   node bench/web_track.mjs BROWSER PAGES NATIVE_PROGRAM MUSIC_DAT ROUNDS FORMAT TRACK...
// PAGES is one page, or several as NAME=PATH,NAME=PATH...: builds of the page to compare,
// each round taking them in another order after the native run; each is then also given as
// the median of its rounds' encoder times over the first page's.
// The worker is the page's own worker code, built with a clock on each stage of its track
// loop (worker.js kTrackStages: steps, inside gr_encode_steps, the encoder; reads, waiting for
// the pieces of the file the steps read and their copy into the module; copies, the step's
// bytes and text copied out of the module; posting, each step posted to the page); and, in
// the page, the track's wall time from the job posted to its clock received.
// Each worker compiles the wasm afresh, as a page opened anew does.
// Prints a table: per track and in all, the median of the rounds and their spread (min-max).
import { spawnSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import { launch } from '../web/drivers/browser.mjs';
import { bundleClassicScript } from '../web/bundle.mjs';
import { kTrackStages } from '../web/worker.js';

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

// The benchmark's worker and its code in the page, each bundled from modules that import the
// page's own (web_track_worker.js, web_track_page.js).
const workerScript = await bundleClassicScript('bench/web_track_worker.js');
const pageScript = await bundleClassicScript('bench/web_track_page.js');

async function encodeInPage(page) {
  return page.evaluate((script, formatIndex, list) => window.grBenchTracks(script, formatIndex, list),
                       workerScript, formatIndex, tracks);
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
  await page.evaluate(pageScript);
  return page;
}

const sum = (list, f) => list.reduce((total, t) => total + f(t), 0);
const encoderOf = (t) => t[kTrackStages.steps];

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
                  `${seconds(row.pick((t) => t.total))} | ${seconds(row.pick(encoderOf))} | ` +
                  `${seconds(row.pick((t) => t[kTrackStages.reads]))} | ${seconds(encoder)} | ` +
                  `${seconds(row.pick((t) => t[kTrackStages.copies]))} | ` +
                  `${seconds(row.pick((t) => t[kTrackStages.posting]))} | ` +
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
