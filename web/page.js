// The page's wiring: the controls to the run (run.js), the run's reports to the view
// (view.js). One run at a time; every text of the run and every name comes from the module
// (gr_music_web.cpp), through the workers (pool.js).
import { trackDoneLine } from './notes.js';
import { moduleWasm, workerScript } from './parts.js';
import { createPool } from './pool.js';
import { startRun } from './run.js';
import {
  allowExtract, announce, choices, formatChoice, hasUnsavedFiles, hideRefusal, musicInput,
  refuseDuringRun, saveButton, saveIntoFolder, saveOffered, showCannotStart, showDragging,
  showFigure, showOnConsole, showReady, showRows, showRunEnded, showRunStarted, stopButton,
  withdrawForNewFile,
} from './view.js';

// The workers run from a blob: URL of the page's own text, and share the one compiled module.
const workerUrl = URL.createObjectURL(new Blob([workerScript()], { type: 'text/javascript' }));
const pool = createPool({
  newWorker: () => new Worker(workerUrl),
  compile: () => WebAssembly.compile(moduleWasm()),
  device: navigator,
});

let info = null;  // what the module says of the page, once a worker has started
let musicFile = null;
let current = null;  // the run going on, if any

function pick(file) {
  if (current) return refuseDuringRun();
  musicFile = file || null;
  allowExtract(musicFile !== null && info !== null);
  // A chooser cancelled (an empty change) picks nothing: what the last run ended with stays.
  if (musicFile === null) return;
  withdrawForNewFile();
  hideRefusal();
}

musicInput.addEventListener('change', () => pick(musicInput.files[0]));

// The drop zone is the whole page; the highlight lasts from the first dragenter to the drop
// or to the last dragleave, whatever child elements the pointer crosses on the way.
let dragDepth = 0;
const endDrag = () => {
  dragDepth = 0;
  showDragging(false);
};
document.addEventListener('dragenter', (event) => {
  event.preventDefault();
  dragDepth++;
  if (!current) showDragging(true);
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
  if (current || hasUnsavedFiles()) {
    event.preventDefault();
    event.returnValue = '';
  }
});
// A page left anyway ends its run and the run's workers.
window.addEventListener('pagehide', () => current?.controller.abort());

function extract() {
  if (current || !musicFile || !info) return;
  const file = musicFile;
  const formatIndex = formatChoice.selectedIndex;
  const format = info.formats[formatIndex];
  showRunStarted(format, file);
  const run = startRun(file, formatIndex, info, {
    console: showOnConsole,
    verdict: () => showRows(format.files),
    figure: showFigure,
    trackDone: (number) => announce(trackDoneLine(format, number, info.trackCount)),
  }, pool);
  current = run;
  run.outcome.then((outcome) => {
    pool.restock();
    current = null;
    showRunEnded(outcome, run);
  });
}

choices.addEventListener('submit', (event) => {
  event.preventDefault();
  extract();
});
stopButton.addEventListener('click', () => {
  if (current) current.controller.abort();
});

saveButton.addEventListener('click', async () => {
  let folder;
  try {
    folder = await window.showDirectoryPicker({ mode: 'readwrite' });
  } catch (error) {
    return;  // the player closed the picker
  }
  await saveIntoFolder(folder);
});

pool.info().then((described) => {
  if (described === null) return showCannotStart();
  info = described;
  showReady(info);
  pick(musicFile || musicInput.files[0]);
});

// For anyone who automates the page: the folder writer of the files offered, given any
// directory handle.
window.grMusic = { saveInto: saveOffered };
