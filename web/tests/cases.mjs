// The page's cases, one entry each: where it runs (ENGINE ORIGIN), the format whose console-tool
// files it needs (the ctest fixture web_<format>, and the format a run of one format extracts),
// what is installed in the page before it loads, the viewport it is given and the colour
// scheme the browser asks for (light unless it says dark), the run, and the checks of what the
// run left. page_test.mjs runs one entry; tests/CMakeLists.txt registers
// web_<engine>_<origin>_<case> for each place an entry runs, from
//   node web/tests/cases.mjs --list      one line a test: ENGINE ORIGIN CASE FORMAT
//
// A run and a check are called as fn(page, context[, whatTheRunReturned]); the context holds
// origin, url, scratch, downloads; trap() (a server the page must never reach, made once),
// forgetReports() (of requests tried on purpose), willTry(urls) (loads of these that fail are
// expected), expected(format) (files.mjs toolOutput); and, from the run on, digest, reference
// (the page accepts the reference file), music (a copy of the reference file in its own
// folder, musicDir), referenceMusic, format and scheme.
//
// A case with `onLoad` checks the page as it loaded, before its digest is read; one with
// `anyDigest` runs in a page built for any digest, where the others skip (status 77).
import { pathToFileURL } from 'node:url';
import {
  assertOfferedAsTool, assertReadErrorAsTool, assertRefusedAsTool, assertRunAgain,
  assertWrittenToFolder, assertZipped, extract, extractCutShort, extractDamaged,
} from './format_runs.mjs';
import { assertLicenses } from './licenses.mjs';
import { assertConnectsNowhere } from './policy.mjs';
import { oneWorker, smallDevice } from './sessions/devices.mjs';
import { jobFails, kFailingTrack } from './sessions/job_fails.mjs';
import { keyboard } from './sessions/keyboard.mjs';
import { runs } from './sessions/runs.mjs';

export const kEngines = ['chromium', 'firefox', 'webkit'];
export const kOrigins = ['file', 'http'];

// A format's cases run from disk and from a server, but WebKit from a server in MP3 only: what
// differs there from disk is the origin, which every format meets alike.
const kEveryOrigin = ['chromium file', 'chromium http', 'firefox file', 'firefox http',
                     'webkit file'];
// The sessions, on WAV, one origin an engine: none of them depends on the origin.
const kOneOrigin = ['chromium http', 'firefox file', 'webkit file'];

const kReferenceChecks = [assertOfferedAsTool, assertZipped, assertWrittenToFolder];

export const kCases = [
  // The reference music file extracted: every file read back from its link (and the zip) and
  // compared with the console tool's; the rows, the zip's dates, the players; WAV twice in a row.
  { name: 'wav', where: kEveryOrigin, format: 'wav', run: extract,
    checks: [...kReferenceChecks, assertRunAgain] },
  { name: 'ogg', where: kEveryOrigin, format: 'ogg', run: extract, checks: kReferenceChecks },
  { name: 'mp3', where: [...kEveryOrigin, 'webkit http'], format: 'mp3', run: extract,
    checks: kReferenceChecks },
  // A music file with one byte changed: refused, no links; the page's policy, requests tried
  // from inside it, its licenses.
  { name: 'damaged', where: kEveryOrigin, format: 'mp3', anyDigest: true,
    onLoad: [assertConnectsNowhere, assertLicenses], run: extractDamaged,
    checks: [assertRefusedAsTool] },
  // The music file cut short on disk during the run, the tracks' reads of what it loses held
  // until then: the read error at the track where the console tool meets it, the tracks before
  // it offered.
  { name: 'unreadable', where: kEveryOrigin, format: 'mp3', run: extractCutShort,
    checks: [assertReadErrorAsTool], setup: { instrument: { reads: true } } },
  // Sessions of several runs or behaviours in one page. Four CPUs: two tracks done leave most
  // of an MP3 run to stop (on every CPU the tracks are encoded side by side, and the second is
  // done late in the run).
  { name: 'runs', where: kOneOrigin, format: 'wav', run: runs,
    setup: { instrument: { cpus: 4, reads: true }, viewport: { width: 1280, height: 800 } } },
  // MiniBrowser's window is no narrower than its toolbar: WebKit's viewport is 447 px wide.
  // In the dark scheme: the runs' session checks the light one.
  { name: 'keyboard', where: kOneOrigin, format: 'wav', run: keyboard,
    setup: { instrument: {}, viewport: { width: 390, height: 844 }, scheme: 'dark' } },
  { name: 'small-device', where: kOneOrigin, format: 'wav', run: smallDevice,
    setup: { instrument: { cpus: 8, memory: 2, reads: true } } },
  { name: 'one-worker', where: kOneOrigin, format: 'wav', run: oneWorker,
    setup: { instrument: { failAfterFirst: true } } },
  // The failing job throws, once the test's word came if it is to fail late; the breaking one
  // throws from within the track's encode, after its first steps are posted: a test build of
  // the worker.
  { name: 'job-fails', where: kOneOrigin, format: 'wav', run: jobFails,
    setup: { instrument: { failingTrack: kFailingTrack,
                           workerEntry: 'web/tests/seams/failing_worker.js' } } },
];

// Each test, engine by engine, origin by origin, in the table's order; a place that names an
// engine or origin not listed above is an error.
function tests() {
  for (const { name, where } of kCases) {
    for (const place of where) {
      const [engine, origin] = place.split(' ');
      if (!kEngines.includes(engine) || !kOrigins.includes(origin)) {
        throw new Error(`case ${name}: no such engine and origin "${place}"`);
      }
    }
  }
  return kEngines.flatMap((engine) => kOrigins.flatMap((origin) => kCases
    .filter(({ where }) => where.includes(`${engine} ${origin}`))
    .map(({ name, format }) => `${engine} ${origin} ${name} ${format}`)));
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  if (process.argv[2] !== '--list') {
    console.error('usage: node web/tests/cases.mjs --list');
    process.exit(2);
  }
  console.log(tests().join('\n'));
}
