// One case of the web page in one browser, opened from file:// or served on 127.0.0.1:
//   node web/tests/page_test.mjs BROWSER ORIGIN CASE
//   BROWSER chromium | firefox | webkit   ORIGIN file | http
//   CASE    wav | ogg | mp3      the reference music file extracted, every file read back from
//                                its link (and the zip) and compared with the console tool's;
//                                the rows, the zip's dates, the players; WAV twice in a row
//           damaged              a music file with one byte changed: refused, no links; the
//                                page's policy, requests tried from inside it, its licenses
//           unreadable           the music file changed on disk during the run: the read error
//                                at the track where it happened, the tracks before it offered
//           runs | keyboard | small-device | one-worker | job-fails
//                                sessions of several runs or behaviours (sessions.mjs)
// The environment names the page and what it is compared with (tests/CMakeLists.txt):
// GR_PAGE, GR_MUSIC_FILE, GR_EXPECTED (the console tool's files and output per format),
// GR_TOOL, GR_PROBE (the extraction run without the gate), GR_REFERENCE_DIGEST, and the
// license files' places: GR_SOURCE_DIR, GR_LIBRARY_SOURCES, GR_EMSCRIPTEN_ROOT. A page built
// for another digest skips the cases that need the reference file accepted (status 77).
// Any request from the page other than for the page itself fails the case: puppeteer reports
// every request the browser makes; of WebKit, driven through WebDriver, the page's own record
// of what it loaded and every request its policy refused are read instead.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync,
  truncateSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from '../drivers/browser.mjs';
import {
  assertLetGo, assertMediaTypes, assertPlayers, instrumentPage, instrumentedPageText, sessions,
} from './sessions.mjs';
import {
  assertLicenses, assertPolicyAdmitsNoConnection, assertRequestsRefused, assertRowsGrew,
  assertSameFile, assertZipDates, downloaded, env, forgetPageReports, kProbe, pageReports,
  readLinks, screenOf, sleep, trapServer, unzipped, watchPageReports, watchRows,
} from './support.mjs';

const [browserName, origin, caseName] = process.argv.slice(2);
const pagePath = env('GR_PAGE');
const referenceMusic = env('GR_MUSIC_FILE');
const expectedRoot = env('GR_EXPECTED');
const kRunTimeoutMs = 20 * 60 * 1000;
// A second run of the same file, whose first already ran once: far less than the first's.
const kAgainTimeoutMs = 3 * 60 * 1000;

// ---- The page's origin ------------------------------------------------------------------------

const requestsSeen = [];
let server = null;
// `page` is the page's text when a case's instrumentation had to be written into a copy of it
// (an engine that runs no script of a test's before the page's own); else the page as built.
async function pageUrl(page) {
  if (origin === 'file') {
    if (page === null) return pathToFileURL(pagePath).href;
    const copy = join(scratch, 'page', basename(pagePath));
    mkdirSync(join(scratch, 'page'));
    writeFileSync(copy, page);
    return pathToFileURL(copy).href;
  }
  page ??= readFileSync(pagePath);
  const name = '/' + encodeURIComponent(basename(pagePath));
  server = createServer((request, response) => {
    requestsSeen.push(request.url);
    if (request.url !== name) {
      response.writeHead(404).end();
      return;
    }
    // A plain static host: no special headers.
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${server.address().port}${name}`;
}

// ---- The run ------------------------------------------------------------------------------

const scratch = mkdtempSync(join(tmpdir(), `gr-music-web-${browserName}-${origin}-${caseName}-`));
const downloads = join(scratch, 'downloads');
mkdirSync(downloads);
const { browser, close } = await launch(browserName, downloads);
const failures = [];
class Skip extends Error {}
let skipped = false;
let trap = null;
// The browser reports each request the policy refused, and each load of a withdrawn file's
// address: those the test tried are expected.
const triedUrls = [];
const tried = (text) => text.includes(kProbe) || triedUrls.some((url) => text.includes(url));
let page = null;
try {
  page = await browser.newPage();
  const reportsRequests = typeof page.on === 'function';
  const preloads = typeof page.evaluateOnNewDocument === 'function';
  const url = await pageUrl(sessions[caseName] && !preloads
    ? await instrumentedPageText(readFileSync(pagePath, 'utf8'), caseName) : null);
  if (reportsRequests) {
    page.on('pageerror', (error) => {
      if (!tried(error.message)) failures.push(`page error: ${error.message}`);
    });
    page.on('console', (message) => {
      // A failed load names its address in the message or as its location.
      if (message.type() === 'error' && !tried(message.text()) &&
          !tried(message.location()?.url || '')) {
        failures.push(`console error: ${message.text()}`);
      }
    });
    page.on('request', (request) => {
      const target = request.url();
      if (target !== url && !/^(blob|data):/.test(target) && !tried(target)) {
        failures.push(`request: ${target}`);
      }
    });
  }
  if (sessions[caseName] && preloads) await instrumentPage(page, caseName);
  await page.goto(url);
  // Ready once its first worker has compiled and loaded the module, which a busy machine
  // slows down; a page that cannot start one says so.
  await page.waitForFunction(
    () => document.documentElement.dataset.ready === 'true' ||
          /could not start/.test(document.getElementById('status').textContent),
    { timeout: kRunTimeoutMs, polling: 'mutation' });
  assert.equal(await page.$eval('html', (h) => h.dataset.ready), 'true',
               await page.$eval('#status', (e) => e.textContent));
  if (!reportsRequests) await watchPageReports(page);
  // Each change of the run's state, in order; and as each run starts, where the focus is and
  // how many files are still offered.
  await page.evaluate(() => {
    const html = document.documentElement;
    window.grRunLog = [];
    window.grRunStarts = [];
    new MutationObserver(() => {
      const state = html.dataset.run;
      if (window.grRunLog.at(-1) === state) return;
      window.grRunLog.push(state);
      if (state === 'running') {
        window.grRunStarts.push({ focus: document.activeElement?.id || '',
                                  links: document.querySelectorAll('#files a').length });
      }
    }).observe(html, { attributes: true, attributeFilter: ['data-run'] });
  });

  if (caseName === 'damaged') {
    // The page may connect nowhere, whatever it is asked to reach, its own origin included.
    trap = await trapServer();
    await assertRequestsRefused(page, server ? [trap.base, new URL(url).origin] : [trap.base]);
    await sleep(500);
    assert.equal(trap.connections(), 0, `the page reached the server: ${trap.seen.join(' ')}`);
    if (!reportsRequests) await forgetPageReports(page);
    await assertPolicyAdmitsNoConnection(page);
    await assertLicenses(page);
  }

  // The page names the digest it accepts, and calls itself a test build for the reference one.
  const digest = await page.$eval('#digest', (e) => e.textContent);
  assert.match(digest, /^[0-9a-f]{40}$/);
  const reference = digest === env('GR_REFERENCE_DIGEST').toLowerCase();
  assert.equal(await page.$eval('#test-build', (e) => !e.hidden), reference);
  if (!reference && caseName !== 'damaged') {
    console.log(`skipped: the page accepts ${digest}, not the reference music file`);
    skipped = true;
    throw new Skip();
  }

  // What the console tool wrote and printed for a format.
  const expectedFor = (format) => {
    const dir = join(expectedRoot, format);
    const screen = screenOf(readFileSync(join(expectedRoot, `${format}.stdout`), 'latin1'));
    const names = readdirSync(dir).sort();
    const file = (name) => readFileSync(join(dir, name));
    const playlistName = names.find((name) => !screen.includes(`"${name}"`));
    // The tracks in order, as the console tool's playlist lists them.
    const trackNames = file(playlistName).toString('latin1').trimEnd().split('\n');
    return { screen, names, file, playlistName, trackNames };
  };
  // The damaged and unreadable cases run on MP3; the sessions need only WAV's files made.
  const format = ['wav', 'ogg', 'mp3'].includes(caseName) ? caseName
    : sessions[caseName] ? 'wav' : 'mp3';
  const {
    screen: expectedScreen, names: expectedNames, file: expected, playlistName, trackNames,
  } = expectedFor(format);

  // The music file the page is given, named as the game names it.
  const musicDir = join(scratch, 'music');
  mkdirSync(musicDir);
  const music = join(musicDir, 'music.dat');
  copyFileSync(referenceMusic, music);
  if (sessions[caseName]) {
    await sessions[caseName](page, {
      music, scratch, downloads, digest, reference, expected: expectedFor,
    });
  } else {
    if (caseName === 'damaged') {
      const bytes = readFileSync(music);
      bytes[bytes.length >> 1] ^= 0x01;
      writeFileSync(music, bytes);
    }

    await (await page.$('#music')).uploadFile(music);
    await page.select('#format', format);
    await watchRows(page);
    const runStarted = new Date();
    await page.click('#extract');
    if (caseName === 'unreadable') {
      // Once the first track is on the console, the file loses its second half.
      await page.waitForFunction(
        () => (document.getElementById('console').textContent.match(/OK!/g) || []).length >= 2,
        { timeout: kRunTimeoutMs, polling: 'mutation' });
      truncateSync(music, statSync(music).size >> 1);
    }
    await page.waitForSelector('html[data-run="ended"]', { timeout: kRunTimeoutMs });
    const screen = (await page.$eval('#console', (e) => e.textContent)).trimEnd();
    const links = await page.$$eval('#files a', (as) => as.map((a) => a.getAttribute('download')));

    if (caseName === 'damaged') {
      // What the console tool says of the same file, named as the page names it.
      let out = '';
      try {
        execFileSync(env('GR_TOOL'), [format, 'music.dat'], { cwd: musicDir, encoding: 'latin1' });
      } catch (error) {
        out = error.stdout;
      }
      assert.ok(out.includes('Failed!'), 'the console tool accepted the damaged file');
      assert.equal(screen, screenOf(out));
      assert.deepEqual(links, []);
      assert.equal(await page.$eval('#zip', (e) => e.hidden), true);
    } else if (caseName === 'unreadable') {
      const lines = screen.split('\n');
      const expectedLines = expectedScreen.split('\n');
      // Where the console tool stops on a read error, for the last line's text.
      const cut = join(scratch, 'cut');
      mkdirSync(cut);
      copyFileSync(referenceMusic, join(cut, 'music.dat'));
      truncateSync(join(cut, 'music.dat'), statSync(referenceMusic).size >> 1);
      let probe = '';
      try {
        execFileSync(env('GR_PROBE'), [format, 'music.dat'], { cwd: cut, encoding: 'latin1' });
      } catch (error) {
        probe = error.stdout;
      }
      const errorLine = screenOf(probe).split('\n').at(-1);
      assert.match(errorLine, /ERROR/, 'the console tool read the cut file without an error');
      assert.equal(lines.at(-1), errorLine);
      // Every line before the failing track's is the console tool's own.
      const failing = lines.at(-2);
      const at = expectedLines.findIndex(
        (line) => line.endsWith('OK!') && failing.startsWith(line.slice(0, -'OK!'.length)));
      assert.ok(at > 0, `no track of the console tool's run starts like "${failing}"`);
      assert.deepEqual(lines.slice(0, at), expectedLines.slice(0, at));
      const named = (text, name) => text.includes(`"${name}"`);
      const whole = expectedNames.filter((name) => lines.slice(0, at).some((l) => named(l, name)));
      assert.ok(whole.length >= 1, 'no track finished before the read error');
      const files = await readLinks(page, downloads);
      assert.deepEqual(Object.keys(files).sort(), [...whole, playlistName].sort());
      for (const name of whole) assertSameFile(name, files[name], expected(name));
      const fullPlaylist = expected(playlistName).toString('latin1').split('\n');
      assert.equal(files[playlistName].toString('latin1'),
                   fullPlaylist.slice(0, whole.length).join('\n') + '\n');
    } else {
      assert.equal(screen, expectedScreen);
      assert.deepEqual([...links].sort(), expectedNames);
      await assertRowsGrew(page, trackNames);
      await assertPlayers(page, format, trackNames);
      const files = await readLinks(page, downloads);
      for (const name of expectedNames) assertSameFile(name, files[name], expected(name));
      await assertMediaTypes(page, format, trackNames);

      const zipName = await page.$eval('#zip', (a) => a.getAttribute('download'));
      await page.click('#zip');
      const zip = await downloaded(downloads, zipName);
      // Dated in local time, the browser's the same as this process's.
      assert.equal(await page.evaluate(() => new Date().getTimezoneOffset()),
                   new Date().getTimezoneOffset());
      assertZipDates(zip, runStarted, new Date());
      const zipped = unzipped(zip);
      assert.deepEqual(Object.keys(zipped).sort(), expectedNames);
      for (const name of expectedNames) assert.ok(zipped[name].equals(files[name]), `zip: ${name}`);

      const writesFiles = await page.evaluate(
        () => 'FileSystemFileHandle' in window && 'createWritable' in FileSystemFileHandle.prototype);
      if (origin === 'http' && writesFiles) {
        // The folder writer, on the origin's private folder (a folder picker cannot be driven):
        // files of the same names are replaced.
        const hashes = await page.evaluate(async (stale) => {
          const folder = await navigator.storage.getDirectory();
          const old = await (await folder.getFileHandle(stale, { create: true })).createWritable();
          await old.write(new Uint8Array(300000000 >> 8).fill(7));
          await old.close();
          const names = await window.grMusic.saveInto(folder);
          const result = {};
          for (const name of names) {
            const bytes = await (await (await folder.getFileHandle(name)).getFile()).arrayBuffer();
            const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
            result[name] = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
          }
          return result;
        }, expectedNames[0]);
        const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
        assert.deepEqual(Object.keys(hashes).sort(), expectedNames);
        for (const name of expectedNames) assert.equal(hashes[name], sha256(files[name]), name);
      }

      if (format === 'wav') {
        // The same file again in the same page: the first run's files are withdrawn as it
        // starts, and their addresses no longer serve them; the second run ends too, with one
        // link per file, the same files.
        const firstUrls = await page.$$eval('#files a',
                                            (as) => as.map((a) => [a.download, a.href]));
        await page.click('#extract');
        await page.waitForFunction(
          () => window.grRunLog.filter((state) => state === 'ended').length === 2,
          { timeout: kAgainTimeoutMs, polling: 'mutation' },
        ).catch(async () => assert.fail(`the second run did not end in ${kAgainTimeoutMs} ms: ` +
                                        `${await page.evaluate(() => window.grRunLog)}`));
        const starts = await page.evaluate(() => window.grRunStarts);
        assert.equal(starts[1].links, 0, 'files offered as the second run started');
        assert.equal((await page.$eval('#console', (e) => e.textContent)).trimEnd(),
                     expectedScreen, 'the second run');
        const linked = await page.$$eval('#files a', (as) => as.map((a) => a.download));
        assert.deepEqual(linked.sort(), expectedNames, 'the links after the second run');
        const withdrawn = firstUrls.filter(([name]) => trackNames.includes(name)).map(([, u]) => u);
        triedUrls.push(...withdrawn);
        await assertLetGo(page, format, withdrawn);
        const again = await readLinks(page, downloads);
        assert.deepEqual(Object.keys(again).sort(), expectedNames, 'the second run');
        for (const name of expectedNames) assertSameFile(name, again[name], expected(name));
      }
    }
  }
  if (!reportsRequests) failures.push(...(await pageReports(page, url)).filter((r) => !tried(r)));
  // The server saw the page's own request and nothing else.
  if (server) assert.deepEqual(requestsSeen, [new URL(url).pathname]);
  if (trap) assert.equal(trap.connections(), 0, `the page reached the server: ${trap.seen}`);
} catch (error) {
  if (!(error instanceof Skip)) failures.push(error.stack || String(error));
} finally {
  await close();
  if (server) server.close();
  if (trap) await trap.close();
  rmSync(scratch, { recursive: true, force: true });
}
if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
if (skipped) process.exit(77);
console.log(`ok: ${browserName} ${origin} ${caseName}`);
