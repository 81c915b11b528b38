// The web page in headless Chromium (or the browser GR_BENCH_BROWSER names: firefox) against
// the console tool, on the same music file and the
// same CPUs, alternating round by round (A B A B ...) after one untimed warm-up each: median
// wall time of each side and their ratio; the page's integrity test, as the console shows it
// (from Extract to its "OK!") and inside the worker, against the same engine digesting the
// same bytes already in memory; the memory of the whole browser (every process of it,
// proportional set size, sampled every 100 ms) before each run and at its peak. Each figure
// is the median of the rounds; the growth also the largest.
//   node bench/web_page.mjs PAGE TOOL MUSIC_DAT ROUNDS FORMAT...
// ROUNDS 1 leaves out the warm-ups. Figures are reported, never judged.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { bundleClassicScript } from '../web/bundle.mjs';
import { launch } from '../web/drivers/browser.mjs';
import { kMessages } from '../web/messages.js';

const [pagePath, tool, music, roundsText, ...formats] = process.argv.slice(2);
const rounds = Number(roundsText);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const musicDigest = createHash('sha1').update(readFileSync(music)).digest('hex');
// The in-memory digest's code in the page, bundled from a module that imports the page's own.
const digestScript = await bundleClassicScript('bench/web_page_digest.js');

// Memory of a process and all its descendants, in MiB: their proportional set sizes, which
// count a page shared by several of the browser's processes once in all.
function treeMemoryMiB(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {}  // the process ended meanwhile
  }
  let kib = 0;
  for (const pending = [root]; pending.length > 0;) {
    const pid = pending.pop();
    try {
      const match = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (match) kib += Number(match[1]);
    } catch {}
    pending.push(...(children.get(pid) || []));
  }
  return kib / 1024;
}

function runTool(format) {
  const dir = mkdtempSync(join(tmpdir(), 'gr-music-bench-tool-'));
  const started = process.hrtime.bigint();
  const result = spawnSync(tool, [format, music], { cwd: dir, stdio: 'ignore' });
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  rmSync(dir, { recursive: true, force: true });
  if (result.status !== 0) throw new Error(`${tool} ${format} ended with ${result.status}`);
  return wall;
}

// Installed before the page loads: keeps every worker the page starts, and the time its
// integrity test took inside the worker (its checked message).
function watchWorkers(checkedType) {
  window.benchTimes = {};
  window.benchWorkers = [];
  const RealWorker = window.Worker;
  window.Worker = class extends RealWorker {
    constructor(...args) {
      super(...args);
      window.benchWorkers.push(this);
      this.addEventListener('message', (event) => {
        if (event.data?.type === checkedType) window.benchTimes.checkMs = event.data.ms;
      });
    }

    terminate() {
      this.benchEnded = true;
      super.terminate();
    }
  };
}

async function runPage(browser, format) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(watchWorkers, kMessages.checked.type);
  await page.goto(pathToFileURL(pagePath).href);
  await page.waitForSelector('html[data-ready="true"]');
  await (await page.$('#music')).uploadFile(music);
  await page.select('#format', format);
  const pid = browser.process().pid;
  const before = treeMemoryMiB(pid);
  let peak = before;
  const sampler = setInterval(() => {
    peak = Math.max(peak, treeMemoryMiB(pid));
  }, 100);
  // Times taken in the page: the click, the integrity test's verdict, the end of the run.
  await page.evaluate(() => {
    const panel = document.getElementById('console');
    new MutationObserver(() => {
      if (!window.benchTimes.checked && /\.\.\. (OK|Failed)!/.test(panel.textContent)) {
        window.benchTimes.checked = performance.now();
      }
    }).observe(panel, { childList: true, characterData: true, subtree: true });
    document.getElementById('extract').addEventListener('click', () => {
      window.benchTimes.clicked = performance.now();
    });
  });
  await page.click('#extract');
  await page.waitForSelector('html[data-run="ended"]', { timeout: 30 * 60 * 1000 });
  const times = await page.evaluate(() => ({ ...window.benchTimes, ended: performance.now() }));
  clearInterval(sampler);
  peak = Math.max(peak, treeMemoryMiB(pid));
  const outcome = await page.$eval('html', (html) => html.dataset.outcome);
  if (outcome !== 'finished') throw new Error(`the page's ${format} run ended ${outcome}`);
  // The same engine on the same bytes in memory, in the worker the page keeps for its next
  // run (loaded and idle once the run has ended).
  await page.evaluate(digestScript);
  const digested = await page.evaluate(() => {
    const worker = window.benchWorkers.filter((w) => !w.benchEnded).at(-1);
    if (!worker) throw new Error('the page kept no worker');
    return window.grBenchDigest(worker);
  });
  if (digested.computed !== musicDigest) {
    throw new Error(`the in-memory digest is ${digested.computed}, not ${musicDigest}`);
  }
  const workers = await page.evaluate(() => navigator.hardwareConcurrency);
  await page.close();
  return {
    wall: (times.ended - times.clicked) / 1000,
    check: (times.checked - times.clicked) / 1000,
    checkInWorker: times.checkMs / 1000,
    inMemory: digested.ms / 1000,
    before, peak, workers,
  };
}

const { browser, close } = await launch(process.env.GR_BENCH_BROWSER || 'chromium');
try {
  console.log('| job | CPUs (page) | page wall s | tool wall s | wall ratio page / tool | ' +
              'page integrity s (to "OK!") | in the worker s | in-memory digest s | ' +
              'integrity / in-memory | browser MiB before | browser peak MiB | ' +
              'growth MiB (median) | growth MiB (largest) |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const format of formats) {
    if (rounds > 1) {
      runTool(format);
      await runPage(browser, format);
    }
    const tools = [];
    const pages = [];
    for (let round = 0; round < rounds; round++) {
      tools.push(runTool(format));
      pages.push(await runPage(browser, format));
    }
    const of = (key) => median(pages.map((p) => p[key]));
    const ratios = pages.map((p, i) => p.wall / tools[i]);
    const checkRatios = pages.map((p) => p.check / p.inMemory);
    const growths = pages.map((p) => p.peak - p.before);
    console.log(`| ${format} | ${pages[0].workers} | ${of('wall').toFixed(2)} | ` +
                `${median(tools).toFixed(2)} | ${median(ratios).toFixed(3)} | ` +
                `${of('check').toFixed(3)} | ${of('checkInWorker').toFixed(3)} | ` +
                `${of('inMemory').toFixed(3)} | ${median(checkRatios).toFixed(2)} | ` +
                `${of('before').toFixed(0)} | ${of('peak').toFixed(0)} | ` +
                `${median(growths).toFixed(0)} | ${Math.max(...growths).toFixed(0)} |`);
  }
} finally {
  await close();
}
