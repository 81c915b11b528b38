// The page: starts the workers, hands them the picked file and the tracks in order, shows
// what they say in the order the console tool shows it, and offers the files. Every text of
// the run and every name comes from the module (gr_music_web.cpp); this script only moves it.
// One run at a time: it owns the workers it starts and ends them whatever its outcome.

const $ = (id) => document.getElementById(id);
const musicInput = $('music');
const formatChoice = $('format');
const extractButton = $('extract');
const stopButton = $('stop');
const statusLine = $('status');
const announcer = $('announce');
const checkNote = $('check-note');
const consolePanel = $('console');
const trackList = $('tracks');
const results = $('results');
const resultsHeading = $('results-heading');
const fileList = $('files');
const zipLink = $('zip');
const saveButton = $('save-folder');
const savedNote = $('saved');
const choices = $('choices');

const bytesText = (count) => count.toLocaleString('en-US') + (count === 1 ? ' byte' : ' bytes');

// ---- The console panel: what a terminal shows of the text, backspaces included --------------

const screen = { lines: [''], column: 0, drawn: true };

function showOnConsole(text) {
  for (const char of text) {
    const row = screen.lines.length - 1;
    if (char === '\n') {
      screen.lines.push('');
      screen.column = 0;
    } else if (char === '\b') {
      screen.column = Math.max(0, screen.column - 1);
    } else {
      const line = screen.lines[row].padEnd(screen.column);
      screen.lines[row] = line.slice(0, screen.column) + char + line.slice(screen.column + 1);
      screen.column++;
    }
  }
  screen.drawn = false;
  scheduleDrawing();
}

function clearConsole() {
  screen.lines = [''];
  screen.column = 0;
  screen.drawn = false;
  drawNow();
}

// The panel and the rows are drawn at most once a frame, however many figures arrive.
const dirtyRows = new Set();
let drawing = 0;

function scheduleDrawing() {
  if (drawing === 0) drawing = requestAnimationFrame(drawNow);
}

function drawNow() {
  if (drawing !== 0) cancelAnimationFrame(drawing);
  drawing = 0;
  if (!screen.drawn) {
    consolePanel.textContent = screen.lines.map((line) => line.trimEnd()).join('\n');
    consolePanel.scrollTop = consolePanel.scrollHeight;
    screen.drawn = true;
  }
  for (const row of dirtyRows) {
    row.bar.value = row.percent;
    row.figure.textContent = row.percent + ' %';
  }
  dirtyRows.clear();
}

// ---- The module and the workers -------------------------------------------------------------

const wasmBytes = Uint8Array.from(atob($('gr-wasm').textContent.trim()), (c) => c.charCodeAt(0));
const workerSource = $('gr-module').textContent + '\n' + $('gr-worker').textContent;
const workerUrl = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
const wasmModule = WebAssembly.compile(wasmBytes);

// The next message of `type`; a 'failed' report or the worker's death rejects instead.
function nextMessage(worker, type) {
  return new Promise((resolve, reject) => {
    const listen = (event) => {
      if (event.data.type === 'failed') {
        stop();
        reject(new Error(event.data.message));
      } else if (event.data.type === type) {
        stop();
        resolve(event.data);
      }
    };
    const died = (event) => {
      stop();
      reject(new Error(event.message || 'the worker stopped'));
    };
    const stop = () => {
      worker.removeEventListener('message', listen);
      worker.removeEventListener('error', died);
    };
    worker.addEventListener('message', listen);
    worker.addEventListener('error', died);
  });
}

// A worker with the module loaded, or null when the browser cannot give one (no memory for
// another instance, say): the run goes on with the workers it has.
async function startWorker() {
  let worker = null;
  try {
    worker = new Worker(workerUrl);
    worker.postMessage({ type: 'load', wasm: await wasmModule });
    const { info } = await nextMessage(worker, 'info');
    return { worker, info };
  } catch (error) {
    if (worker) worker.terminate();
    return null;
  }
}

// How many workers a run starts: one per CPU, one per track at most, and on a device that
// says how much memory it has, one per GiB of it, since each holds an instance of the module.
function workerBudget(trackCount) {
  let count = Math.min(navigator.hardwareConcurrency || 1, trackCount);
  const memory = navigator.deviceMemory;
  if (typeof memory === 'number' && memory > 0) count = Math.min(count, Math.floor(memory));
  return Math.max(1, count);
}

// The first worker of the next run, started ahead so that it can describe the page.
let spare = startWorker();
let info = null;

// ---- The state of the page ------------------------------------------------------------------

let musicFile = null;
let current = null;  // the run going on, if any
let offered = [];  // { name, blob, url }
let unsaved = false;  // files offered that were neither downloaded nor saved

function say(text) {
  statusLine.textContent = text;
}

// One line per finished track in a log region: a screen reader says each line added, where
// several changes of one text in a task would reach it as the last one only.
function announce(text) {
  const line = document.createElement('p');
  line.textContent = text;
  announcer.append(line);
}

function pick(file) {
  if (current) return refuseDuringRun();
  musicFile = file || null;
  if (offered.length > 0) {
    withdrawFiles();
    say('The files of the earlier run were withdrawn: press Extract to make them from this file.');
  }
  checkNote.hidden = true;
  extractButton.disabled = musicFile === null || info === null;
}

function refuseDuringRun() {
  say('A run is going on: wait for it to end, or press Stop, before picking another file.');
}

musicInput.addEventListener('change', () => pick(musicInput.files[0]));

// The drop zone is the whole page; the highlight lasts from the first dragenter to the drop
// or to the last dragleave, whatever child elements the pointer crosses on the way.
let dragDepth = 0;
const endDrag = () => {
  dragDepth = 0;
  choices.classList.remove('dragging');
};
document.addEventListener('dragenter', (event) => {
  event.preventDefault();
  dragDepth++;
  if (!current) choices.classList.add('dragging');
});
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  event.dataTransfer.dropEffect = current ? 'none' : 'copy';
});
document.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) endDrag();
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  endDrag();
  if (current) return refuseDuringRun();
  const file = event.dataTransfer.files[0];
  if (!file) return;
  // The input shows the dropped file too, where the browser lets a script set it.
  try {
    musicInput.files = event.dataTransfer.files;
  } catch (error) {}
  pick(file);
});

// Leaving the page loses a run going on and files not yet saved: the browser asks first.
window.addEventListener('beforeunload', (event) => {
  if (current || unsaved) {
    event.preventDefault();
    event.returnValue = '';
  }
});

// Frees an ArrayBuffer's memory now, where detaching it does (not in Chromium: see
// releaseBuffer in module_post.js).
const kDetachFreesMemory = !navigator.userAgentData;
function releaseBuffer(bytes) {
  if (kDetachFreesMemory && typeof bytes.transfer === 'function') bytes.transfer(0);
}

// ---- What a run leaves on the page ----------------------------------------------------------

function withdrawFiles() {
  for (const file of offered) URL.revokeObjectURL(file.url);
  offered = [];
  unsaved = false;
  fileList.replaceChildren();
  zipLink.hidden = true;
  zipLink.removeAttribute('href');
  if (zipLink.dataset.url) URL.revokeObjectURL(zipLink.dataset.url);
  delete zipLink.dataset.url;
  results.hidden = true;
  savedNote.textContent = '';
}

function trackRows(names) {
  trackList.replaceChildren();
  return names.map((name, i) => {
    const row = document.createElement('li');
    row.dataset.track = String(i + 1);
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = name;
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = 0;
    bar.setAttribute('aria-label', name);
    const figure = document.createElement('span');
    figure.className = 'figure';
    row.append(label, bar, figure);
    trackList.append(row);
    return { bar, figure, percent: -1 };
  });
}

function showFigure(row, percent) {
  if (percent < 0 || percent === row.percent) return;
  row.percent = percent;
  dirtyRows.add(row);
  scheduleDrawing();
}

// The file's own player, where the browser says it can play the format.
function player(file, format) {
  if (document.createElement('audio').canPlayType(format.mediaType) === '') {
    const note = document.createElement('span');
    note.className = 'no-player';
    note.textContent = 'This browser cannot play ' + format.word.toUpperCase() +
                       ' files; your music player can.';
    return note;
  }
  const audio = document.createElement('audio');
  audio.controls = true;
  audio.preload = 'metadata';
  audio.src = file.url;
  audio.setAttribute('aria-label', 'Listen to ' + file.name);
  return audio;
}

function offer(files, format, source) {
  for (const file of files) {
    file.url = URL.createObjectURL(file.blob);
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = file.url;
    link.download = file.name;
    link.textContent = file.name;
    link.addEventListener('click', () => {
      file.downloaded = true;
      unsaved = !offered.every((each) => each.downloaded);
    });
    const size = document.createElement('span');
    size.textContent = ' (' + bytesText(file.blob.size) + ')';
    item.append(link, size);
    if (file.track) item.append(player(file, format));
    fileList.append(item);
  }
  offered = files;
  unsaved = true;
  const zipBlob = makeZip(files, new Date());
  // The Blobs hold the bytes from here on; the parts' memory is released now, not at the
  // collector's next pass.
  for (const file of files) {
    for (const part of file.parts) releaseBuffer(part);
    delete file.parts;
  }
  zipLink.dataset.url = URL.createObjectURL(zipBlob);
  zipLink.href = zipLink.dataset.url;
  zipLink.download = info.playlistName.replace(/\.[^.]*$/, '') + ' (' + format.word + ').zip';
  zipLink.hidden = false;
  saveButton.hidden = !('showDirectoryPicker' in window);
  resultsHeading.textContent = 'Your ' + format.word.toUpperCase() + ' files from ' + source;
  results.hidden = false;
}

zipLink.addEventListener('click', () => {
  unsaved = false;
});

// What the page found when the file is not the one it accepts, in plain words.
function explainRefusal(file, check) {
  const parts = [];
  const named = '"' + file.name + '" (' + bytesText(check.size) + ')';
  if (check.readFailed) {
    parts.push(named + ' could not be read to the end: it may have been moved, changed or ' +
               'removed since it was picked. Pick it again, from where it lies now.');
  } else {
    parts.push(named + ' is not the music file this page accepts.');
    parts.push('The accepted file is ' + bytesText(info.musicBytes) + ' long' +
               (check.size < info.musicBytes ? ', so this one is too short to hold the tracks'
                                              : '') + '.');
    parts.push('This file\'s SHA-1 digest is ' + check.computed + '; the accepted one is ' +
               info.digest + '.');
    parts.push(info.reference
      ? 'This page is a test build: it accepts only the reference music file that the ' +
        'GR_MUSIC project makes for its tests, not the game\'s own music.dat.'
      : 'Pick the music.dat in the game\'s Data folder; if it is the one you picked, the ' +
        'game\'s copy is damaged: reinstalling the game restores it.');
  }
  checkNote.textContent = parts.join(' ');
  checkNote.hidden = false;
}

// ---- A run ------------------------------------------------------------------------------------

// Reads the file for the worker's integrity test, several pieces in flight: the browser
// serves them much faster than one after another, and the worker digests each while the
// next ones are read. A piece that cannot be read (the file changed since it was picked)
// ends the test as a read error.
const kCheckPieceBytes = 8 << 20;
const kCheckReadsAhead = 4;

async function readForCheck(worker, file, run) {
  const reads = [];
  let at = 0;
  const readAhead = () => {
    while (reads.length < kCheckReadsAhead && at < file.size) {
      const read = file.slice(at, Math.min(at + kCheckPieceBytes, file.size)).arrayBuffer();
      read.catch(() => {});  // seen when its turn comes
      reads.push(read);
      at += kCheckPieceBytes;
    }
  };
  readAhead();
  while (reads.length > 0) {
    let piece;
    try {
      piece = await reads.shift();
    } catch (error) {
      worker.postMessage({ type: 'piece', piece: { failed: true } });
      return;
    }
    if (run.ended) return;
    readAhead();
    worker.postMessage({ type: 'piece', piece }, [piece]);
  }
  worker.postMessage({ type: 'piece', piece: null });
}

// Reads a piece of the file for a worker's track; a piece that cannot be read (the file
// changed since it was picked) is given as null, and the track fails as the console tool's.
function readForTrack(worker, file, offset, count) {
  file.slice(offset, offset + count).arrayBuffer().then(
    (bytes) => worker.postMessage({ type: 'input', offset, bytes }, [bytes]),
    () => worker.postMessage({ type: 'input', offset, bytes: null }));
}

// Runs the extraction of `file` in the format at `formatIndex`; resolves to its outcome:
// 'finished', 'refused', 'stopped' or 'failed'. `run.stop()` ends it at once.
async function extract(run, file, formatIndex) {
  const format = info.formats[formatIndex];
  const trackCount = info.trackCount;
  const [more, done, failed] = info.results;
  showOnConsole(info.banner);

  // Every worker started for the run is ended with it, whenever it comes.
  const workers = new Set();
  const keep = (started) => {
    if (started === null) return null;
    if (run.ended) {
      started.worker.terminate();
      return null;
    }
    workers.add(started.worker);
    return started;
  };
  run.finish = () => {
    run.ended = true;
    for (const worker of workers) worker.terminate();
    workers.clear();
  };

  let first = keep(await spare);
  spare = null;
  if (!first && !run.ended) first = keep(await startWorker());
  if (run.ended) return 'stopped';
  if (!first) return cannotRun();

  // The first worker tests the file while the others start and (for the formats whose
  // encode is the cost) encode the first tracks ahead of its verdict. Nothing of them is
  // shown or kept unless the file passes.
  showOnConsole(info.checkPrompt);
  first.worker.postMessage({ type: 'check', size: file.size, name: file.name });
  const checked = nextMessage(first.worker, 'checked');
  checked.catch(() => {});
  readForCheck(first.worker, file, run);

  const steps = Array.from({ length: trackCount + 1 }, () => []);  // received, not shown
  const shownSteps = new Array(trackCount + 1).fill(0);
  const parts = Array.from({ length: trackCount + 1 }, () => []);
  const owner = new Array(trackCount + 1).fill(null);  // the worker encoding each track
  const skip = new Array(trackCount + 1).fill(0);  // steps a retry repeats of those shown
  const tries = new Array(trackCount + 1).fill(0);
  const waiting = [];  // tracks whose worker failed, given again before the next ones
  const figures = [];
  let rows = null;
  let nextTrack = 1;
  let shownTrack = 1;
  let ahead = 0;  // workers given a track before the verdict
  const aheadBudget = Math.max(0, (navigator.hardwareConcurrency || 1) - 2);
  let idle = [];
  let starting = 0;  // workers still loading the module
  let failure = null;  // { number, message }: the track that cannot be made, and why
  let lastMessage = null;  // what the last worker to fail said
  let settle = null;
  const settled = new Promise((resolve) => {
    settle = resolve;
  });

  const give = (worker) => {
    // Before the verdict, encodes compete with the test for the CPUs and the file: a format
    // that costs little more than reading waits for it, and the others leave a CPU to the
    // test and one to the page.
    if (!rows && (!format.encodesAhead || ahead >= aheadBudget)) return idle.push(worker);
    if (!rows) ahead++;
    let number = waiting.shift();
    if (number === undefined && nextTrack <= trackCount && !failure) number = nextTrack++;
    if (number === undefined) return idle.push(worker);
    owner[number] = worker;
    tries[number]++;
    worker.postMessage({ type: 'track', format: formatIndex, number });
  };
  // The console follows the tracks in order; the run ends after the last one, or where a
  // track failed once every track before it is shown.
  const show = () => {
    if (!rows) return;
    while (shownTrack <= trackCount && steps[shownTrack].length > 0) {
      const step = steps[shownTrack].shift();
      shownSteps[shownTrack]++;
      showOnConsole(step.text);
      parts[shownTrack].push(step.bytes);
      if (step.result === failed) return settle({ outcome: 'failed', whole: shownTrack - 1 });
      if (step.result === done) {
        announce(format.files[shownTrack - 1] + ' is done (' + shownTrack + ' of ' +
                 trackCount + ').');
        shownTrack++;
      }
    }
    if (shownTrack > trackCount) return settle({ outcome: 'finished', whole: trackCount });
    if (failure && shownTrack === failure.number) {
      settle({ outcome: 'failed', whole: shownTrack - 1, failure });
    }
  };
  // With no worker left and none on its way, the track the console waits for cannot be made.
  const checkWorkers = () => {
    if (workers.size > 0 || starting > 0 || run.ended) return;
    if (!failure || failure.number > shownTrack) {
      failure = { number: shownTrack, message: lastMessage };
    }
    show();
  };
  // A worker that fails (its job threw, or it died) is ended; its track goes to another
  // worker once, which repeats the steps already shown. A track that fails twice ends the
  // run with the tracks before it.
  const lose = (worker, message) => {
    if (!workers.has(worker) || run.ended) return;
    workers.delete(worker);
    worker.terminate();
    idle = idle.filter((each) => each !== worker);
    const number = owner.indexOf(worker);
    if (number > 0) {
      owner[number] = null;
      steps[number] = [];
      skip[number] = shownSteps[number];
      if (tries[number] >= 2) {
        if (!failure || number < failure.number) failure = { number, message };
      } else {
        waiting.push(number);
        if (idle.length > 0) give(idle.shift());
      }
    }
    if (message) lastMessage = message;
    show();
    checkWorkers();
  };
  const employ = (worker) => {
    worker.addEventListener('message', (event) => {
      const step = event.data;
      if (step.type === 'read') return readForTrack(worker, file, step.offset, step.count);
      if (step.type === 'failed') return lose(worker, step.message);
      if (step.type !== 'steps' || owner[step.number] !== worker) return;
      if (step.result !== more) owner[step.number] = null;
      if (skip[step.number] > 0) {
        skip[step.number]--;
      } else {
        figures[step.number - 1] = step.percent;
        if (rows) showFigure(rows[step.number - 1], step.percent);
        steps[step.number].push(step);
      }
      if (step.result !== more) give(worker);
      show();
    });
    worker.addEventListener('error', (event) => {
      event.preventDefault();
      lose(worker, event.message || 'its worker stopped');
    });
    give(worker);
  };

  const budget = workerBudget(trackCount);
  for (let i = 1; i < budget; i++) {
    starting++;
    startWorker().then((started) => {
      const kept = keep(started);
      if (kept) employ(kept.worker);
      starting--;
      if (rows) checkWorkers();
    });
  }

  let check;
  try {
    check = await Promise.race([checked, run.stopped]);
  } catch (error) {
    run.note = 'The test of the music file could not run: ' + error.message + '.';
    return 'failed';
  }
  if (run.ended) return 'stopped';
  run.check = check;
  showOnConsole(check.text);
  if (!check.genuine) {
    explainRefusal(file, check);
    return 'refused';
  }
  rows = trackRows(format.files);
  figures.forEach((percent, i) => showFigure(rows[i], percent ?? -1));
  for (const worker of idle.splice(0)) give(worker);
  employ(first.worker);
  show();
  checkWorkers();
  const ending = await Promise.race([settled, run.stopped]);
  if (run.ended) return 'stopped';
  run.finish();
  drawNow();

  const files = [];
  for (let number = 1; number <= ending.whole; number++) {
    const type = format.mediaType;
    files.push({
      name: format.files[number - 1],
      track: true,
      parts: parts[number],
      blob: new Blob(parts[number], { type }),
    });
  }
  // A run with no whole track offers nothing: a playlist of none is no file for a player.
  if (ending.whole > 0) {
    const playlist = new TextEncoder().encode(format.playlists[ending.whole]).buffer;
    files.push({ name: info.playlistName, parts: [playlist], blob: new Blob([playlist]) });
  }
  if (ending.outcome === 'finished') showOnConsole(info.closing);
  if (ending.failure) {
    const why = ending.failure.message ? ': ' + ending.failure.message : '';
    run.note = format.files[ending.failure.number - 1] + ' could not be made, as no worker ' +
               'of the page could encode it' + why + '. ' +
               (ending.whole > 0 ? 'The tracks before it are offered below. ' : '') +
               'Close other tabs or windows and press Extract to try again.';
  }
  if (files.length > 0) offer(files, format, file.name);
  return ending.outcome;

  function cannotRun() {
    run.note = 'This browser could not start the page\'s encoder (it may be short of memory). ' +
               'Close other tabs or windows and press Extract again, or use another browser.';
    return 'failed';
  }
}

function startRun() {
  if (current || !musicFile || !info) return;
  const run = { ended: false, note: '', finish: () => {} };
  run.stopped = new Promise((resolve) => {
    run.stop = () => {
      run.finish();
      resolve();
    };
  });
  current = run;
  const file = musicFile;
  const formatIndex = formatChoice.selectedIndex;
  withdrawFiles();
  clearConsole();
  checkNote.hidden = true;
  trackList.replaceChildren();
  say('Extracting ' + info.formats[formatIndex].word.toUpperCase() + ' files from "' +
      file.name + '"…');
  announcer.replaceChildren();
  for (const control of [extractButton, formatChoice, musicInput]) control.disabled = true;
  stopButton.hidden = false;
  stopButton.focus();
  // For tests and scripts: "ended" once the run has stopped, with its outcome beside it.
  document.documentElement.dataset.run = 'running';
  delete document.documentElement.dataset.outcome;

  extract(run, file, formatIndex).catch((error) => {
    run.note = 'The run broke off: ' + error.message + '.';
    return 'failed';
  }).then((outcome) => {
    run.finish();
    drawNow();
    spare = startWorker();
    current = null;
    stopButton.hidden = true;
    for (const control of [extractButton, formatChoice, musicInput]) control.disabled = false;
    if (outcome === 'stopped') {
      trackList.replaceChildren();
      say('The run was stopped; nothing was kept. Press Extract to start again.');
    } else if (outcome === 'refused') {
      say('The file was refused: see why below.');
    } else if (outcome === 'finished') {
      say('Finished: ' + offered.length + ' files are ready below.');
    } else {
      say(run.note || 'The run ended with an error: see the console below.');
    }
    document.documentElement.dataset.outcome = outcome;
    document.documentElement.dataset.run = 'ended';
    if (offered.length > 0) resultsHeading.focus();
    else extractButton.focus();
  });
}

choices.addEventListener('submit', (event) => {
  event.preventDefault();
  startRun();
});
stopButton.addEventListener('click', () => {
  if (current) current.stop();
});

// Writes every offered file into a folder, replacing files of the same names.
async function saveInto(folder) {
  for (const file of offered) {
    const handle = await folder.getFileHandle(file.name, { create: true });
    const writable = await handle.createWritable();
    await writable.write(file.blob);
    await writable.close();
  }
  unsaved = false;
  return offered.map((file) => file.name);
}

saveButton.addEventListener('click', async () => {
  let folder;
  try {
    folder = await window.showDirectoryPicker({ mode: 'readwrite' });
  } catch (error) {
    return;  // the player closed the picker
  }
  try {
    const names = await saveInto(folder);
    savedNote.textContent = 'Saved ' + names.length + ' files into the folder "' + folder.name + '".';
  } catch (error) {
    savedNote.textContent = 'The files could not all be saved there: ' + error.message;
  }
});

// ---- What the page says before a run ------------------------------------------------------

spare.then((started) => {
  if (started === null) {
    say('This browser could not start the page\'s encoder. Try another browser, or close ' +
        'other tabs and reload the page.');
    spare = startWorker();
    return;
  }
  info = started.info;
  for (const format of info.formats) {
    const option = document.createElement('option');
    option.value = format.word;
    option.textContent = format.word.toUpperCase();
    formatChoice.append(option);
  }
  $('digest').textContent = info.digest;
  $('test-build').hidden = !info.reference;
  showOnConsole(info.banner);
  drawNow();
  pick(musicFile || musicInput.files[0]);
  document.documentElement.dataset.ready = 'true';
});

// For anyone who automates the page: the folder writer, given any directory handle.
window.grMusic = { saveInto };
