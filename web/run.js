// One extraction run: its workers, its reads of the file, its tracks, one state and one
// outcome. It touches no page element: it tells what happens through `report`, and its
// outcome promise says how it ended. Stop and leaving the page abort its controller; so does
// its own end, which ends every worker it was lent.
//
//   const run = startRun(file, formatIndex, info, report, pool);
//   report             { console(text), verdict(check) once the file passed,
//                        figure(number, percent), trackDone(number) }
//   pool               the workers it is lent (pool.js createPool)
//   run.state          'starting' → 'checking' → 'encoding' → 'ended'
//   run.controller     abort() stops it
//   await run.outcome  { kind: 'finished' | 'refused' | 'stopped' | 'failed', files, check,
//                        failure }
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
import { nextMessage } from './pool.js';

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
  const { file } = run;
  const reads = [];
  let at = 0;
  let pieceBytes = kCheckFirstPieceBytes;
  const readAhead = () => {
    while (reads.length < kCheckReadsAhead && at < file.size) {
      const read = file.slice(at, Math.min(at + pieceBytes, file.size)).arrayBuffer();
      read.catch(() => {});  // seen when its turn comes
      reads.push(read);
      at += pieceBytes;
      pieceBytes = Math.min(pieceBytes * 2, kCheckPieceBytes);
    }
  };
  readAhead();
  while (reads.length > 0) {
    let piece;
    try {
      piece = await reads.shift();
    } catch (error) {
      worker.postMessage(message(kMessages.piece.type, { piece: { failed: true } }));
      return;
    }
    if (run.state === 'ended') return;
    worker.postMessage(message(kMessages.piece.type, { piece }), [piece]);
    readAhead();
  }
  worker.postMessage(message(kMessages.piece.type, { piece: null }));
}

// Reads a piece of the file a worker's track asks for; one that cannot be read is given as
// null, and the track fails as the console tool's does.
export function readForTrack(file, worker, offset, count) {
  const answer = (bytes) => worker.postMessage(message(kMessages.input.type, { offset, bytes }),
                                               bytes ? [bytes] : []);
  file.slice(offset, offset + count).arrayBuffer().then(answer, () => answer(null));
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
    // bytes shown, the worker encoding it, the steps a retry repeats, tries, the last figure.
    tracks: Array.from({ length: info.trackCount + 1 }, (_, number) => ({
      number, steps: [], shown: 0, parts: [], owner: null, skip: 0, tries: 0, figure: -1,
    })),
    nextTrack: 1,  // the next track no worker was given yet
    waiting: [],  // tracks whose worker failed, given again before the next ones
    shownTrack: 1,  // the track the console shows now
    ahead: 0,  // workers given a track before the verdict
    aheadBudget: Math.max(0, pool.cpus() - 2),
    failure: null,  // { reason: 'track', number, message }: the track that cannot be made
    lastMessage: null,  // what the last worker to fail said
    check: null,
  };
  let settle;
  run.outcome = new Promise((resolve) => {
    settle = resolve;
  });
  // The first outcome stands; ending the run ends its workers.
  run.end = (outcome) => {
    if (run.state === 'ended') return;
    run.state = 'ended';
    settle({ files: [], check: run.check, ...outcome });
    run.controller.abort();
  };
  run.controller.signal.addEventListener('abort', () => run.end({ kind: 'stopped' }));
  beginRun(run).catch((error) => run.end({
    kind: 'failed', failure: { reason: kFailureReasons.broke, message: error.message },
  }));
  return run;
}

async function beginRun(run) {
  const { info, file, report, controller: { signal } } = run;
  report.console(info.banner);
  const first = await run.pool.lend(signal);
  if (run.state === 'ended') return;
  if (!first) return run.end({ kind: 'failed', failure: { reason: kFailureReasons.noWorker } });
  joinRun(run, first);

  run.state = 'checking';
  report.console(info.checkPrompt);
  first.postMessage(message(kMessages.check.type, { size: file.size, name: file.name }));
  const checked = nextMessage(first, kMessages.checked.type);
  checked.catch(() => {});
  readForCheck(run, first);

  // The other workers start while the first tests the file.
  for (let i = 1; i < run.pool.budget(info.trackCount); i++) {
    run.starting++;
    run.pool.lend(signal).then((worker) => {
      run.starting--;
      if (run.state === 'ended') return;
      if (worker) {
        joinRun(run, worker);
        startEncoding(run, worker);
      }
      if (run.state === 'encoding') checkWorkers(run);
    });
  }

  let check;
  try {
    check = await checked;
  } catch (error) {
    return run.end({ kind: 'failed', failure: {
      reason: kFailureReasons.broke,
      message: 'The test of the music file could not run: ' + error.message,
    } });
  }
  if (run.state === 'ended') return;
  run.check = check;
  report.console(check.text);
  if (!check.genuine) return run.end({ kind: 'refused' });

  run.state = 'encoding';
  report.verdict(check);
  for (const track of run.tracks.slice(1)) {
    if (track.figure >= 0) report.figure(track.number, track.figure);
  }
  for (const worker of run.idle.splice(0)) giveNextTrack(run, worker);
  startEncoding(run, first);
  reportInOrder(run);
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
  if (early && (!run.format.encodesAhead || run.ahead >= run.aheadBudget)) {
    return run.idle.push(worker);
  }
  let number = run.waiting.shift();
  if (number === undefined && run.nextTrack <= run.info.trackCount && !run.failure) {
    number = run.nextTrack++;
  }
  if (number === undefined) return run.idle.push(worker);
  if (early) run.ahead++;
  const track = run.tracks[number];
  track.owner = worker;
  track.tries++;
  worker.postMessage(message(kMessages.track.type, { format: run.formatIndex, number }));
}

// Takes the worker's track messages for the run, and gives it its first track.
function startEncoding(run, worker) {
  worker.addEventListener('message', (event) => {
    const data = event.data;
    if (data.type === kMessages.read.type) {
      return readForTrack(run.file, worker, data.offset, data.count);
    }
    if (data.type === kMessages.failed.type) return lose(run, worker, data.message);
    if (data.type !== kMessages.steps.type) return;
    const track = run.tracks[data.number];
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
  });
  worker.addEventListener('error', (event) => {
    event.preventDefault();
    lose(run, worker, event.message || 'its worker stopped');
  });
  giveNextTrack(run, worker);
}

// A worker that failed (its job threw, or it died) is ended; its track goes to another worker
// once, which repeats the steps already shown without showing them again. A track that fails
// twice ends the run with the tracks before it.
function lose(run, worker, why) {
  if (!run.workers.has(worker) || run.state === 'ended') return;
  run.workers.delete(worker);
  worker.terminate();
  run.idle = run.idle.filter((each) => each !== worker);
  const track = run.tracks.find((each) => each.owner === worker);
  if (track) {
    track.owner = null;
    track.steps = [];
    track.skip = track.shown;
    if (track.tries >= 2) {
      if (!run.failure || track.number < run.failure.number) {
        run.failure = { reason: kFailureReasons.track, number: track.number, message: why };
      }
    } else {
      run.waiting.push(track.number);
      if (run.idle.length > 0) giveNextTrack(run, run.idle.shift());
    }
  }
  if (why) run.lastMessage = why;
  reportInOrder(run);
  checkWorkers(run);
}

// With no worker left and none on its way, the track the console waits for cannot be made.
function checkWorkers(run) {
  if (run.workers.size > 0 || run.starting > 0 || run.state !== 'encoding') return;
  if (!run.failure || run.failure.number > run.shownTrack) {
    run.failure = { reason: kFailureReasons.track, number: run.shownTrack,
                    message: run.lastMessage || '' };
  }
  reportInOrder(run);
}

// Reports the steps that are next in order, and ends the run after the last track, or where
// a track failed once every track before it is reported.
function reportInOrder(run) {
  if (run.state !== 'encoding') return;
  const { tracks, info } = run;
  while (run.shownTrack <= info.trackCount && tracks[run.shownTrack].steps.length > 0) {
    const track = tracks[run.shownTrack];
    const step = track.steps.shift();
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
  if (run.failure && run.shownTrack === run.failure.number) {
    finish(run, 'failed', run.shownTrack - 1, run.failure);
  }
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
