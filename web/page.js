// The page: starts the workers, hands them the picked file and the tracks in order, shows
// what they say in the order the console tool shows it, and offers the files. Every text of
// the run and every name comes from the module (gr_music_web.cpp); this script only moves it.

const $ = (id) => document.getElementById(id);
const musicInput = $('music');
const formatChoice = $('format');
const extractButton = $('extract');
const consolePanel = $('console');
const trackList = $('tracks');
const results = $('results');
const fileList = $('files');
const zipLink = $('zip');
const saveButton = $('save-folder');
const savedNote = $('saved');

// ---- The console panel: what a terminal shows of the text, backspaces included --------------

const screen = { lines: [''], column: 0 };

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
  consolePanel.textContent = screen.lines.map((line) => line.trimEnd()).join('\n');
}

function clearConsole() {
  screen.lines = [''];
  screen.column = 0;
  consolePanel.textContent = '';
}

// ---- The module and the workers -------------------------------------------------------------

const wasmBytes = Uint8Array.from(atob($('gr-wasm').textContent.trim()), (c) => c.charCodeAt(0));
const workerSource = $('gr-module').textContent + '\n' + $('gr-worker').textContent;
const workerUrl = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
const wasmModule = WebAssembly.compile(wasmBytes);

async function startWorker() {
  const worker = new Worker(workerUrl);
  worker.postMessage({ type: 'load', wasm: await wasmModule });
  const { info } = await nextMessage(worker, 'info');
  return { worker, info };
}

function nextMessage(worker, type) {
  return new Promise((resolve) => {
    const listen = (event) => {
      if (event.data.type !== type) return;
      worker.removeEventListener('message', listen);
      resolve(event.data);
    };
    worker.addEventListener('message', listen);
  });
}

// The first worker is started with the page: it tells what the page shows before a run.
let firstWorker = startWorker();
let info = null;

// ---- Picking the file -------------------------------------------------------------------------

let musicFile = null;

function pick(file) {
  musicFile = file || null;
  extractButton.disabled = musicFile === null || info === null;
}

musicInput.addEventListener('change', () => pick(musicInput.files[0]));
const form = $('choices');
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  form.classList.add('dragging');
});
document.addEventListener('dragleave', () => form.classList.remove('dragging'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  form.classList.remove('dragging');
  const file = event.dataTransfer.files[0];
  if (!file) return;
  // The input shows the dropped file too, where the browser lets a script set it.
  try {
    musicInput.files = event.dataTransfer.files;
  } catch (error) {}
  pick(file);
});

// ---- A run ------------------------------------------------------------------------------------

let offered = [];  // { name, blob, url }

function withdrawFiles() {
  for (const file of offered) URL.revokeObjectURL(file.url);
  offered = [];
  fileList.replaceChildren();
  zipLink.hidden = true;
  zipLink.removeAttribute('href');
  if (zipLink.dataset.url) URL.revokeObjectURL(zipLink.dataset.url);
  results.hidden = true;
  savedNote.textContent = '';
}

function trackRows(names) {
  trackList.replaceChildren();
  return names.map((name) => {
    const row = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = name;
    const bar = document.createElement('progress');
    bar.max = 100;
    bar.value = 0;
    bar.setAttribute('aria-label', name);
    const figure = document.createElement('span');
    figure.className = 'figure';
    row.append(label, bar, figure);
    trackList.append(row);
    return { bar, figure };
  });
}

function showFigure(row, percent) {
  if (percent < 0) return;
  row.bar.value = percent;
  row.figure.textContent = percent + ' %';
}

function offer(files, format) {
  for (const file of files) {
    file.url = URL.createObjectURL(file.blob);
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = file.url;
    link.download = file.name;
    link.textContent = file.name;
    item.append(link, ' (' + file.blob.size.toLocaleString() + ' bytes)');
    fileList.append(item);
  }
  offered = files;
  const zipBlob = makeZip(
    files.map((file) => ({ name: file.name, parts: file.parts })),
    new Date(),
  );
  zipLink.dataset.url = URL.createObjectURL(zipBlob);
  zipLink.href = zipLink.dataset.url;
  zipLink.download = info.playlistName.replace(/\.[^.]*$/, '') + ' (' + format.word + ').zip';
  zipLink.hidden = false;
  saveButton.hidden = !('showDirectoryPicker' in window);
  results.hidden = false;
  $('results-heading').focus();
}

async function run(file, formatIndex) {
  const format = info.formats[formatIndex];
  const trackCount = info.trackCount;
  withdrawFiles();
  clearConsole();
  const rows = trackRows(format.files);
  showOnConsole(info.banner + info.checkPrompt);

  // The first worker tests the file while the others start and encode the first tracks
  // ahead of its verdict. Nothing of them is shown or kept unless the file passes.
  const { worker: first } = await firstWorker;
  first.postMessage({ type: 'music', file });
  first.postMessage({ type: 'check', name: file.name });
  const checked = nextMessage(first, 'checked');
  const workerCount = Math.max(1, Math.min(navigator.hardwareConcurrency || 1, trackCount));
  const others = [];
  for (let i = 1; i < workerCount; i++) others.push(startWorker());
  const workers = [first];
  const finish = async () => {
    for (const started of await Promise.all(others)) workers.push(started.worker);
    for (const worker of new Set(workers)) worker.terminate();
    firstWorker = startWorker();
  };

  // Each worker takes the next track when it is done with one; the console follows the
  // tracks in order, each row its own track as it goes.
  const steps = Array.from({ length: trackCount + 1 }, () => []);
  const parts = Array.from({ length: trackCount + 1 }, () => []);
  const figures = [];
  let passed = false;
  let nextTrack = 1;
  let shownTrack = 1;
  let end = null;
  const done = new Promise((resolve) => {
    end = resolve;
  });
  const give = (worker) => {
    if (nextTrack <= trackCount) {
      worker.postMessage({ type: 'track', format: formatIndex, number: nextTrack++ });
    }
  };
  const show = () => {
    if (!passed) return;
    while (shownTrack <= trackCount && steps[shownTrack].length > 0) {
      const step = steps[shownTrack].shift();
      showOnConsole(step.text);
      parts[shownTrack].push(step.bytes);
      if (step.result === 2) return end(shownTrack - 1);
      if (step.result === 1) shownTrack++;
    }
    if (shownTrack > trackCount) end(trackCount);
  };
  const employ = (worker) => {
    worker.addEventListener('message', (event) => {
      const step = event.data;
      if (step.type !== 'steps') return;
      figures[step.number - 1] = step.percent;
      if (passed) showFigure(rows[step.number - 1], step.percent);
      steps[step.number].push(step);
      if (step.result !== 0) give(worker);
      show();
    });
    // A worker that dies (out of memory, say) ends the run at the track on the console.
    worker.addEventListener('error', () => end(shownTrack - 1));
    give(worker);
  };
  for (const started of others) {
    started.then(({ worker }) => {
      worker.postMessage({ type: 'music', file });
      employ(worker);
    });
  }

  const check = await checked;
  showOnConsole(check.text);
  if (!check.genuine) return finish();
  passed = true;
  figures.forEach((percent, i) => showFigure(rows[i], percent ?? -1));
  employ(first);
  show();
  const whole = await done;
  await finish();

  const files = [];
  for (let number = 1; number <= whole; number++) {
    files.push({
      name: format.files[number - 1],
      parts: parts[number],
      blob: new Blob(parts[number]),
    });
  }
  const playlist = new TextEncoder().encode(format.playlists[whole]).buffer;
  files.push({ name: info.playlistName, parts: [playlist], blob: new Blob([playlist]) });
  if (whole === trackCount) showOnConsole(info.closing);
  offer(files, format);
}

// Writes every offered file into a folder, replacing files of the same names.
async function saveInto(folder) {
  for (const file of offered) {
    const handle = await folder.getFileHandle(file.name, { create: true });
    const writable = await handle.createWritable();
    await writable.write(file.blob);
    await writable.close();
  }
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

$('choices').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!musicFile) return;
  extractButton.disabled = true;
  formatChoice.disabled = true;
  musicInput.disabled = true;
  // For tests and scripts: "ended" once the run has stopped, whatever its outcome.
  document.documentElement.dataset.run = 'running';
  try {
    await run(musicFile, formatChoice.selectedIndex);
  } finally {
    document.documentElement.dataset.run = 'ended';
    extractButton.disabled = false;
    formatChoice.disabled = false;
    musicInput.disabled = false;
  }
});

// ---- What the page says before a run ------------------------------------------------------

firstWorker.then((started) => {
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
  pick(musicFile || musicInput.files[0]);
  document.documentElement.dataset.ready = 'true';
});

// For anyone who automates the page: the folder writer, given any directory handle.
window.grMusic = { saveInto };
