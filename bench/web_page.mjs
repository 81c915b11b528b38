// The web page in headless Chromium against the console tool, on the same music file and the
// same CPUs, alternating round by round (A B A B ...) after one untimed warm-up each: median
// wall time of each side and their ratio, the page's integrity test, and the memory of the
// whole browser (every process of it, proportional set size) before the run and at its peak.
//   node bench/web_page.mjs PAGE TOOL MUSIC_DAT ROUNDS FORMAT...
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from '../web/browser.mjs';

const [pagePath, tool, music, roundsText, ...formats] = process.argv.slice(2);
const rounds = Number(roundsText);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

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

async function runPage(browser, format) {
  const page = await browser.newPage();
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
    window.benchTimes = {};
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
  const workers = await page.evaluate(() => navigator.hardwareConcurrency);
  await page.close();
  return {
    wall: (times.ended - times.clicked) / 1000,
    check: (times.checked - times.clicked) / 1000,
    before, peak, workers,
  };
}

const { browser, close } = await launch('chromium');
try {
  console.log('| job | CPUs (page) | page wall s | tool wall s | wall ratio page / tool | ' +
              'page integrity s | browser MiB before | browser peak MiB | growth MiB |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const format of formats) {
    runTool(format);
    await runPage(browser, format);
    const tools = [];
    const pages = [];
    for (let round = 0; round < rounds; round++) {
      tools.push(runTool(format));
      pages.push(await runPage(browser, format));
    }
    const ratios = pages.map((p, i) => p.wall / tools[i]);
    const peak = Math.max(...pages.map((p) => p.peak));
    const before = median(pages.map((p) => p.before));
    console.log(`| ${format} | ${pages[0].workers} | ${median(pages.map((p) => p.wall)).toFixed(2)} | ` +
                `${median(tools).toFixed(2)} | ${median(ratios).toFixed(3)} | ` +
                `${median(pages.map((p) => p.check)).toFixed(3)} | ${before.toFixed(0)} | ` +
                `${peak.toFixed(0)} | ${Math.max(...pages.map((p) => p.peak - p.before)).toFixed(0)} |`);
  }
} finally {
  await close();
}
