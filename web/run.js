// One extraction run: its workers, its reads of the file, its tracks, one state and one
// outcome. It touches no page element: it tells what happens through `report`, and its
// outcome promise says how it ended. Stop and leaving the page abort its controller; so does
// its own end, which ends every worker it was lent. The abort reaches every wait of the run
// (a worker lent, a piece read, the verdict): nothing of it goes on after, and no worker is
// sent anything more.
//
//   const run = startRun(file, formatIndex, info, report, pool);
//   report             { console(text), verdict(check) once the file passed,
//                        figure(number, percent), trackDone(number) }
//   pool               the workers it is lent (pool.js createPool)
//   run.state          'starting' → 'checking' → 'encoding' → 'ended'
//   run.controller     abort() stops it
//   await run.outcome  { kind: 'finished' | 'refused' | 'stopped' | 'failed', files, check,
//                        failure }
//   files              the whole tracks in order, then their playlist: { name, blob, parts,
//                      track (true for a track) }, parts the ArrayBuffers the blob is made of
//   failure            for 'failed' only, why: { reason: 'no-worker' } when not one worker
//                      could start, { reason: 'broke', message } when the run itself could
//                      not go on, { reason: 'track', number, message } when that track could
//                      not be made (message: what its last worker said, or ''),
//                      { reason: 'tool', number } when the extractor's own steps failed at
//                      that track, saying why on the console
//
// The console shows the tracks in order, as the console tool does: each track's steps are
// kept until every track before it is shown. Before the verdict of the integrity test, some
// workers encode the first tracks ahead; nothing of them is shown or kept unless it passes.

import { kMessages, kStepResults, message } from './messages.js';
import { abortable, nextMessage } from './pool.js';

// Why a run failed, as its outcome's failure names it.
export const kFailureReasons = Object.freeze({
  noWorker: 'no-worker', broke: 'broke', track: 'track', tool: 'tool',
});

// Reads the file for the integrity test, several pieces in flight: the browser serves them
// much faster than one after another, and the worker digests each while the next ones are
// read. The first pieces are small, so that the digest starts sooner: a first piece of 1 MiB
// comes several times sooner than one of 8 MiB (bench/results/2026-12-25-epyc-web-reads.md).
// A piece that cannot be read (the file changed since it was picked) ends the test as a read
// error.
const kCheckFirstPieceBytes = 1 << 20;
const kCheckPieceBytes = 8 << 20;
const kCheckReadsAhead = 4;

async function readForCheck(run, worker) {
  const { file, controller: { signal } } = run;
  const reads = [];  // promises of the next pieces' bytes, null where one cannot be read
  let at = 0;
  let pieceBytes = kCheckFirstPieceBytes;
  const readAhead = () => {
    for (; reads.length < kCheckReadsAhead && at < file.size;
         at += pieceBytes, pieceBytes = Math.min(pieceBytes * 2, kCheckPieceBytes)) {
      const end = Math.min(at + pieceBytes, file.size);
      reads.push(file.slice(at, end).arrayBuffer().catch(() => null));
    }
  };
  readAhead();
  for (let read = reads.shift(); read; read = reads.shift()) {
    const piece = await abortable(read, signal);
    if (piece === null) {
      return worker.postMessage(message(kMessages.piece.type, { piece: { failed: true } }));
    }
    worker.postMessage(message(kMessages.piece.type, { piece }), [piece]);
    readAhead();
  }
  worker.postMessage(message(kMessages.piece.type, { piece: null }));
}

// Reads a piece of the file a worker's track asks for; one that cannot be read is given as
// null, and the track fails as the console tool's does. Once `signal` (where given) aborts,
// nothing is given and the promise rejects.
export async function readForTrack(file, worker, offset, count, signal) {
  const read = file.slice(offset, offset + count).arrayBuffer().catch(() => null);
  const bytes = await abortable(read, signal);
  worker.postMessage(message(kMessages.input.type, { offset, bytes }), bytes ? [bytes] : []);
}

export function startRun(file, formatIndex, info, report, pool) {
  const format = info.formats[formatIndex];
  const run = {
    file, formatIndex, format, info, report, pool,
    state: 'starting',
    controller: new AbortController(),
    workers: new Set(),  // every worker lent to the run and not lost
    idle: [],  // workers with nothing to do now
    starting: 0,  // workers still being lent
    // Per track, from 1: the steps received and not yet shown, how many were shown, the
    // bytes shown, the worker encoding it, the steps a retry repeats, tries, the last figure,
    // and why it cannot be made, once it cannot.
    tracks: Array.from({ length: info.trackCount + 1 }, (_, number) => ({
      number, steps: [], shown: 0, parts: [], owner: null, skip: 0, tries: 0, figure: -1,
      failure: null,
    })),
    nextTrack: 1,  // the next track no worker was given yet
    waiting: [],  // tracks whose worker failed, given again before the next ones
    shownTrack: 1,  // the track the console shows now
    given: 0,  // tracks given to workers; before the verdict, those encoded ahead
    aheadBudget: Math.max(0, pool.cpus() - 2),
    doomed: false,  // a track cannot be made: no later one is begun
    lastMessage: '',  // what the last worker to fail said
    check: null,
  };
  let settle;
  run.outcome = new Promise((resolve) => {
    settle = resolve;
  });
  // The first outcome stands; ending the run ends its workers and its waits.
  run.end = (outcome) => {
    run.state = 'ended';
    settle({ files: [], check: run.check, ...outcome });
    run.controller.abort();
  };
  run.controller.signal.addEventListener('abort', () => run.end({ kind: 'stopped' }),
                                         { once: true });
  // The run's own code threw, and the run cannot go on. Each wait its end aborted lands here
  // too, and changes nothing: the run has its outcome.
  run.fail = (error) => run.end({
    kind: 'failed', failure: { reason: kFailureReasons.broke, message: error.message },
  });
  beginRun(run).catch(run.fail);
  return run;
}

async function beginRun(run) {
  const { info, file, report, controller: { signal } } = run;
  report.console(info.banner);
  const first = await run.pool.lend(signal);
  if (!first) return run.end({ kind: 'failed', failure: { reason: kFailureReasons.noWorker } });
  joinRun(run, first);

  run.state = 'checking';
  report.console(info.checkPrompt);
  first.postMessage(message(kMessages.check.type, { size: file.size, name: file.name }));
  const checked = nextMessage(first, kMessages.checked.type, signal);
  readForCheck(run, first).catch(run.fail);

  // The other workers start while the first tests the file.
  run.starting = run.pool.budget(info.trackCount) - 1;
  Array.from({ length: run.starting }, () => addWorker(run).catch(run.fail));

  let check;
  try {
    check = await checked;
  } catch (error) {
    // A stop lands here too, and changes nothing: the run has its outcome.
    return run.end({ kind: 'failed', failure: {
      reason: kFailureReasons.broke,
      message: 'The test of the music file could not run: ' + error.message,
    } });
  }
  run.check = check;
  report.console(check.text);
  if (!check.genuine) return run.end({ kind: 'refused' });

  run.state = 'encoding';
  report.verdict(check);
  for (const track of run.tracks) {
    if (track.figure >= 0) report.figure(track.number, track.figure);
  }
  for (const worker of run.idle.splice(0)) giveNextTrack(run, worker);
  startEncoding(run, first);
  reportInOrder(run);
}

// One more worker, once the pool gives it. Until the verdict the first worker, testing the
// file, is the run's: only after it can this one be the last the run waited for.
async function addWorker(run) {
  const worker = await run.pool.lend(run.controller.signal);
  run.starting--;
  if (worker) {
    joinRun(run, worker);
    startEncoding(run, worker);
  }
  checkWorkers(run);
}

// A worker lent to the run. The read buffers it gives back end here, in the page, whose
// collector runs soon: a worker busy encoding leaves its own garbage for longer (measured in
// bench/results/2026-12-25-epyc-web-memory.md).
function joinRun(run, worker) {
  run.workers.add(worker);
  worker.addEventListener('message', (event) => {
    if (event.data.type === kMessages.spent.type) event.data.bytes = null;
  });
}

// Gives the worker its next track, or keeps it idle.
function giveNextTrack(run, worker) {
  // Before the verdict, encodes compete with the test for the CPUs and the file: a format
  // that costs little more than reading waits for it, and the others leave a CPU to the test
  // and one to the page.
  const early = run.state !== 'encoding';
  if (early && (!run.format.encodesAhead || run.given >= run.aheadBudget)) {
    return run.idle.push(worker);
  }
  let number = run.waiting.shift();
  if (number === undefined && run.nextTrack <= run.info.trackCount && !run.doomed) {
    number = run.nextTrack++;
  }
  if (number === undefined) return run.idle.push(worker);
  run.given++;
  const track = run.tracks[number];
  track.owner = worker;
  track.tries++;
  worker.postMessage(message(kMessages.track.type, { format: run.formatIndex, number }));
}

// Takes the worker's track messages for the run, and gives it its first track. The run's end
// removes the listeners: a worker's error event may still come after the worker was ended.
function startEncoding(run, worker) {
  const { signal } = run.controller;
  const listening = { signal };
  worker.addEventListener('message', (event) => {
    const data = event.data;
    if (data.type === kMessages.read.type) {
      return readForTrack(run.file, worker, data.offset, data.count, signal).catch(run.fail);
    }
    if (data.type === kMessages.failed.type) return lose(run, worker, data.message);
    if (data.type !== kMessages.steps.type) return;
    const track = run.tracks[data.number];
    // Only the worker given the track sends its steps: a worker is given another's track
    // only once that one was lost, and a lost worker sends nothing more (terminate() empties
    // the queue of its messages). The test stands should a browser deliver them anyway. (Of
    // the two mutants, the one that always returns would fail every run.)
    // Stryker disable next-line ConditionalExpression: no steps come from a worker lost
    if (track.owner !== worker) return;
    if (data.result !== kStepResults.more) track.owner = null;
    if (track.skip > 0) {
      track.skip--;
    } else {
      track.figure = data.percent;
      if (run.state === 'encoding') run.report.figure(track.number, data.percent);
      track.steps.push(data);
    }
    if (data.result !== kStepResults.more) giveNextTrack(run, worker);
    reportInOrder(run);
  }, listening);
  worker.addEventListener('error', (event) => {
    event.preventDefault();
    lose(run, worker, event.message || 'its worker stopped');
  }, listening);
  giveNextTrack(run, worker);
}

// A worker that failed (its job threw, or it died) is ended; its track goes to another worker
// once, which repeats the steps already shown without showing them again. A track that fails
// twice cannot be made: the run ends there once the tracks before it are shown.
function lose(run, worker, why) {
  // Its error event may come after its failed message: one worker is lost once.
  if (!run.workers.delete(worker)) return;
  worker.terminate();
  run.idle = run.idle.filter((each) => each !== worker);
  if (why) run.lastMessage = why;
  const track = run.tracks.find((each) => each.owner === worker);
  if (track) {
    track.owner = null;
    track.steps = [];
    track.skip = track.shown;
    if (track.tries >= 2) {
      track.failure = { reason: kFailureReasons.track, number: track.number, message: why };
      run.doomed = true;
    } else {
      run.waiting.push(track.number);
      if (run.idle.length > 0) giveNextTrack(run, run.idle.shift());
    }
  }
  reportInOrder(run);
  checkWorkers(run);
}

// With no worker left and none on its way, the track the console waits for cannot be made.
function checkWorkers(run) {
  if (run.workers.size > 0 || run.starting > 0) return;
  const track = run.tracks[run.shownTrack];
  track.failure = { reason: kFailureReasons.track, number: track.number,
                    message: run.lastMessage };
  reportInOrder(run);
}

// Reports the steps that are next in order, and ends the run after the last track, or at the
// first track that cannot be made once every track before it is reported.
function reportInOrder(run) {
  if (run.state !== 'encoding') return;
  const { tracks, info } = run;
  const nextStep = () => tracks[run.shownTrack]?.steps.shift();
  for (let step = nextStep(); step; step = nextStep()) {
    const track = tracks[run.shownTrack];
    track.shown++;
    run.report.console(step.text);
    track.parts.push(step.bytes);
    if (step.result === kStepResults.failed) {
      return finish(run, 'failed', track.number - 1,
                    { reason: kFailureReasons.tool, number: track.number });
    }
    if (step.result === kStepResults.done) {
      run.report.trackDone(track.number);
      run.shownTrack++;
    }
  }
  if (run.shownTrack > info.trackCount) return finish(run, 'finished', info.trackCount);
  const { failure } = tracks[run.shownTrack];
  if (failure) finish(run, 'failed', run.shownTrack - 1, failure);
}

// The run's files: its whole tracks and their playlist, none where no track is whole (a
// playlist of none is no file for a player).
function finish(run, kind, whole, failure) {
  const { format, info } = run;
  const files = [];
  for (let number = 1; number <= whole; number++) {
    const parts = run.tracks[number].parts;
    files.push({ name: format.files[number - 1], track: true, parts,
                 blob: new Blob(parts, { type: format.mediaType }) });
  }
  if (whole > 0) {
    const playlist = new TextEncoder().encode(format.playlists[whole]).buffer;
    files.push({ name: info.playlistName, parts: [playlist], blob: new Blob([playlist]) });
  }
  if (kind === 'finished') run.report.console(info.closing);
  run.end({ kind, files, failure });
}
