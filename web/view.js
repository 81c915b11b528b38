// The view: every element the page shows and every change made to one. The run and the page's
// wiring say what to show; this file says how. Outside drivers (scripts) may rely on the ids
// #music #format #extract #stop #console #status #check-note #tracks #announce #files #zip and on
// data-ready, data-run ("running", "ended") and data-outcome on the root element; #playable says
// which formats this browser plays, #play-note which players play the run's, where it cannot.
// The page's tests read more of it, and change with it: doc/DESIGN.md lists what.
import { kFailureReasons } from './run.js';
import { makeZip } from './zip.js';

const $ = (id) => document.getElementById(id);
const root = document.documentElement;
export const musicInput = $('music');
export const formatChoice = $('format');
const extractButton = $('extract');
export const stopButton = $('stop');
export const choices = $('choices');
export const saveButton = $('save-folder');


const bytesText = (count) => count.toLocaleString('en-US') + (count === 1 ? ' byte' : ' bytes');

// ---- The console panel: what a terminal shows of the text, backspaces included --------------

const screen = { lines: [''], column: 0, drawn: true };
const dirtyRows = new Set();
let drawing = 0;

export function showOnConsole(text) {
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
function scheduleDrawing() {
  if (drawing === 0) drawing = requestAnimationFrame(drawNow);
}

function drawNow() {
  if (drawing !== 0) cancelAnimationFrame(drawing);
  drawing = 0;
  if (!screen.drawn) {
    const panel = $('console');
    panel.textContent = screen.lines.map((line) => line.trimEnd()).join('\n');
    panel.scrollTop = panel.scrollHeight;
    screen.drawn = true;
  }
  for (const row of dirtyRows) {
    row.bar.value = row.percent;
    row.figure.textContent = row.percent + ' %';
  }
  dirtyRows.clear();
}

// ---- The rows, one per track, and what is said of them --------------------------------------

let rows = [];

export function showRows(names) {
  const list = $('tracks');
  list.replaceChildren();
  rows = names.map((name, i) => {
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
    list.append(row);
    return { bar, figure, percent: -1 };
  });
}

function clearRows() {
  rows = [];
  $('tracks').replaceChildren();
}

export function showFigure(number, percent) {
  const row = rows[number - 1];
  if (!row || percent < 0 || percent === row.percent) return;
  row.percent = percent;
  dirtyRows.add(row);
  scheduleDrawing();
}

// One line per finished track in a log region: a screen reader says each line added, where
// several changes of one text in a task would reach it as the last one only.
export function announce(text) {
  const line = document.createElement('p');
  line.textContent = text;
  $('announce').append(line);
}

function say(text) {
  $('status').textContent = text;
}

// ---- Which formats this browser plays, and which players play the others -------------------

// Players whose own documentation says they play the format: VLC's lists Ogg Vorbis, MP3 and
// WAV. Apple's Music app plays MP3 and WAV but not Ogg Vorbis, which a player on Apple's
// devices should hear before choosing OGG.
const kPlayersOf = {
  wav: 'VLC and Apple\'s Music app play WAV files.',
  ogg: 'VLC plays OGG files; Apple\'s Music app does not (it plays MP3 and WAV, not Ogg Vorbis).',
  mp3: 'VLC and Apple\'s Music app play MP3 files.',
};
const playersOf = (format) => kPlayersOf[format.word] ||
  'Another music player may play ' + format.word.toUpperCase() + ' files.';
// Said of a format even where this browser plays it: the player's own may not.
const kNotPlayedBy = {
  ogg: 'Apple\'s Music app does not play OGG files: it plays MP3 and WAV.',
};

// What the browser itself says: no guess from its name.
const playable = (format) => document.createElement('audio').canPlayType(format.mediaType) !== '';

const wordsOf = (formats, last) => {
  const words = formats.map((format) => format.word.toUpperCase());
  return words.length < 2 ? words.join('')
    : words.slice(0, -1).join(', ') + ' ' + last + ' ' + words[words.length - 1];
};

function playableNote(formats) {
  const can = formats.filter(playable);
  const cannot = formats.filter((format) => !playable(format));
  const said = cannot.length === 0
    ? 'This browser can play ' + wordsOf(can, 'and') + ' files.'
    : can.length === 0
      ? 'This browser cannot play ' + wordsOf(cannot, 'or') + ' files.'
      : 'This browser can play ' + wordsOf(can, 'and') + ' files, not ' +
        wordsOf(cannot, 'or') + ' files.';
  const caveats = can.map((format) => kNotPlayedBy[format.word]).filter(Boolean);
  return [said, ...cannot.map(playersOf), ...caveats].join(' ');
}

// ---- Before a run ---------------------------------------------------------------------------

export function showReady(info) {
  for (const format of info.formats) {
    const option = document.createElement('option');
    option.value = format.word;
    option.textContent = format.word.toUpperCase();
    formatChoice.append(option);
  }
  $('playable').textContent = playableNote(info.formats);
  $('digest').textContent = info.digest;
  $('test-build').hidden = !info.reference;
  showOnConsole(info.banner);
  drawNow();
  root.dataset.ready = 'true';
}

export function showCannotStart() {
  say('This browser could not start the page\'s encoder. Try another browser, or close other ' +
      'tabs and reload the page.');
}

export function allowExtract(allowed) {
  extractButton.disabled = !allowed;
}

export function showDragging(dragging) {
  choices.classList.toggle('dragging', dragging);
}

export function refuseDuringRun() {
  say('A run is going on: wait for it to end, or press Stop, before picking another file.');
}

// ---- A run's start and end ------------------------------------------------------------------

export function showRunStarted(format, file) {
  withdrawFiles();
  clearConsole();
  $('check-note').hidden = true;
  clearRows();
  $('announce').replaceChildren();
  say('Extracting ' + format.word.toUpperCase() + ' files from "' + file.name + '"…');
  for (const control of [extractButton, formatChoice, musicInput]) control.disabled = true;
  stopButton.hidden = false;
  stopButton.focus();
  // For tests and scripts: "ended" once the run has stopped, with its outcome beside it.
  root.dataset.run = 'running';
  delete root.dataset.outcome;
}

export function showRunEnded(outcome, run) {
  drawNow();
  stopButton.hidden = true;
  for (const control of [extractButton, formatChoice, musicInput]) control.disabled = false;
  if (outcome.kind === 'stopped') {
    clearRows();
    say('The run was stopped; nothing was kept. Press Extract to start again.');
  } else if (outcome.kind === 'refused') {
    explainRefusal(run.file, outcome.check, run.info);
    say('The file was refused: see why below.');
  } else if (outcome.kind === 'finished') {
    say('Finished: ' + outcome.files.length + ' files are ready below.');
  } else {
    say(failureNote(outcome, run.format));
  }
  if (outcome.files.length > 0) offerFiles(outcome.files, run.format, run.file.name, run.info);
  root.dataset.outcome = outcome.kind;
  root.dataset.run = 'ended';
  if (offered.length > 0) $('results-heading').focus();
  else extractButton.focus();
}

// What the page says of a failed run, in plain words.
function failureNote(outcome, format) {
  const { reason, number, message } = outcome.failure;
  switch (reason) {
    case kFailureReasons.noWorker:
      return 'This browser could not start the page\'s encoder (it may be short of memory). ' +
             'Close other tabs or windows and press Extract again, or use another browser.';
    case kFailureReasons.broke:
      return 'The run broke off: ' + message + '.';
    case kFailureReasons.track:
      return format.files[number - 1] + ' could not be made, as no worker of the page could ' +
             'encode it' + (message ? ': ' + message : '') + '. ' +
             (outcome.files.length > 0 ? 'The tracks before it are offered below. ' : '') +
             'Close other tabs or windows and press Extract to try again.';
    default:
      return 'The run ended with an error: see the console below.';
  }
}

// What the page found when the file is not the one it accepts, in plain words.
function explainRefusal(file, check, info) {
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
  const note = $('check-note');
  note.textContent = parts.join(' ');
  note.hidden = false;
}

export function hideRefusal() {
  $('check-note').hidden = true;
}

// ---- The files a run offers -----------------------------------------------------------------

let offered = [];  // { name, blob, url, downloaded }
let unsaved = false;  // files offered that were neither downloaded, zipped nor saved

export const hasUnsavedFiles = () => unsaved;

function withdrawFiles() {
  for (const file of offered) URL.revokeObjectURL(file.url);
  offered = [];
  unsaved = false;
  $('files').replaceChildren();
  const zipLink = $('zip');
  zipLink.hidden = true;
  zipLink.removeAttribute('href');
  if (zipLink.dataset.url) URL.revokeObjectURL(zipLink.dataset.url);
  delete zipLink.dataset.url;
  $('results').hidden = true;
  $('saved').textContent = '';
  $('play-note').hidden = true;
}

// Withdraws the files of the run before, saying so.
export function withdrawForNewFile() {
  if (offered.length === 0) return;
  withdrawFiles();
  say('The files of the earlier run were withdrawn: press Extract to make them from this file.');
}

// The file's own player, where the browser says it can play the format; the note above the
// files says which players do where it cannot.
function player(file, format) {
  if (!playable(format)) {
    const note = document.createElement('span');
    note.className = 'no-player';
    note.textContent = 'No player in this browser';
    return note;
  }
  const audio = document.createElement('audio');
  audio.controls = true;
  audio.preload = 'metadata';
  audio.src = file.url;
  audio.setAttribute('aria-label', 'Listen to ' + file.name);
  return audio;
}

function offerFiles(files, format, source, info) {
  const list = $('files');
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
    list.append(item);
  }
  const playNote = $('play-note');
  playNote.hidden = playable(format);
  playNote.textContent = playNote.hidden ? ''
    : 'This browser cannot play ' + format.word.toUpperCase() + ' files, so they have no ' +
      'player here. ' + playersOf(format);
  offered = files;
  unsaved = true;
  const zipBlob = makeZip(files, new Date());
  for (const file of files) delete file.parts;  // the Blobs hold the bytes from here on
  const zipLink = $('zip');
  zipLink.dataset.url = URL.createObjectURL(zipBlob);
  zipLink.href = zipLink.dataset.url;
  zipLink.download = info.playlistName.replace(/\.[^.]*$/, '') + ' (' + format.word + ').zip';
  zipLink.hidden = false;
  saveButton.hidden = !('showDirectoryPicker' in window);
  $('results-heading').textContent = 'Your ' + format.word.toUpperCase() + ' files from ' +
                                     source;
  $('results').hidden = false;
}

$('zip').addEventListener('click', () => {
  unsaved = false;
});

// Writes every offered file into a folder, replacing files of the same names, and gives the
// names written. A file that cannot be written (permission withdrawn, the disk full, a file
// that cannot be replaced) does not stop the others; the promise then rejects with an error
// whose `notSaved` names each file not written, and whose message is the first file's reason.
export async function saveInto(folder) {
  const files = offered;
  const notSaved = [];
  let firstError = null;
  for (const file of files) {
    let writable = null;
    try {
      const handle = await folder.getFileHandle(file.name, { create: true });
      writable = await handle.createWritable();
      await writable.write(file.blob);
      await writable.close();
    } catch (error) {
      // A write that failed midway leaves the file as it was, not a part of the new one.
      if (writable) {
        try {
          await writable.abort();
        } catch (ignored) {}
      }
      notSaved.push(file.name);
      firstError ??= error;
    }
  }
  if (notSaved.length > 0) {
    const error = new Error(String((firstError && firstError.message) || firstError));
    error.notSaved = notSaved;
    throw error;
  }
  if (files === offered) unsaved = false;
  return files.map((file) => file.name);
}

// Saves the offered files into the folder the player picked, and says how it went: which files
// were not written, where any were not; every file stays offered either way.
export async function saveIntoFolder(folder) {
  const files = offered;
  const where = '"' + folder.name + '"';
  let note;
  try {
    const names = await saveInto(folder);
    note = 'Saved ' + names.length + ' files into the folder ' + where + '.';
  } catch (error) {
    const notSaved = error.notSaved || files.map((file) => file.name);
    note = notSaved.length + ' of ' + files.length + ' files could not be written into the ' +
           'folder ' + where + ': ' + notSaved.join(', ') + ' (' + error.message + '). ' +
           'Every file is still offered below: download those, or save into another folder.';
  }
  // Files withdrawn meanwhile (a new run, another file picked) are no longer spoken of.
  if (files === offered && files.length > 0) $('saved').textContent = note;
}
