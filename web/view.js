// The view: every element the page shows and every change made to one. The run and the page's
// wiring say what to show; this file says how, in the words of notes.js. #playable says which
// formats this browser plays, #play-note which players play the run's, where it cannot. The ids
// and root attributes outside drivers (scripts) may rely on, and those only the page's tests
// read, are listed once, in doc/DESIGN.md ("Outside drivers").
import { saveInto } from './folder.js';
import {
  bytesText, extractingStatus, kStatuses, notSavedNote, outcomeNotes, playableNote, playerLabel,
  resultsHeading, savedNote, unplayableNotes,
} from './notes.js';
import { makeZip } from './zip.js';

const $ = (id) => document.getElementById(id);
const root = document.documentElement;
export const musicInput = $('music');
export const formatChoice = $('format');
const extractButton = $('extract');
export const stopButton = $('stop');
export const choices = $('choices');
export const saveButton = $('save-folder');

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

// ---- Before a run ---------------------------------------------------------------------------

// Whether this browser plays the format: what the browser itself says, no guess from its name.
const playable = (format) => document.createElement('audio').canPlayType(format.mediaType) !== '';

export function showReady(info) {
  for (const format of info.formats) {
    const option = document.createElement('option');
    option.value = format.word;
    option.textContent = format.word.toUpperCase();
    formatChoice.append(option);
  }
  $('playable').textContent = playableNote(info.formats, playable);
  $('digest').textContent = info.digest;
  $('test-build').hidden = !info.reference;
  showOnConsole(info.banner);
  drawNow();
  root.dataset.ready = 'true';
}

export function showCannotStart() {
  say(kStatuses.cannotStart);
}

export function allowExtract(allowed) {
  extractButton.disabled = !allowed;
}

export function showDragging(dragging) {
  choices.classList.toggle('dragging', dragging);
}

export function refuseDuringRun() {
  say(kStatuses.duringRun);
}

// ---- A run's start and end ------------------------------------------------------------------

export function showRunStarted(format, file) {
  withdrawFiles();
  clearConsole();
  $('check-note').hidden = true;
  clearRows();
  $('announce').replaceChildren();
  say(extractingStatus(format, file.name));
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
  if (outcome.kind === 'stopped') clearRows();
  const { status, refusal } = outcomeNotes(outcome, run);
  if (refusal !== null) {
    const note = $('check-note');
    note.textContent = refusal;
    note.hidden = false;
  }
  say(status);
  if (outcome.files.length > 0) offerFiles(outcome.files, run.format, run.file.name, run.info);
  root.dataset.outcome = outcome.kind;
  root.dataset.run = 'ended';
  if (offered.length > 0) $('results-heading').focus();
  else extractButton.focus();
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
  say(kStatuses.withdrawn);
}

// The file's own player, where the browser says it can play the format; the note above the
// files says which players do where it cannot.
function player(file, format) {
  if (!playable(format)) {
    const note = document.createElement('span');
    note.className = 'no-player';
    note.textContent = unplayableNotes(format).track;
    return note;
  }
  const audio = document.createElement('audio');
  audio.controls = true;
  audio.preload = 'metadata';
  audio.src = file.url;
  audio.setAttribute('aria-label', playerLabel(file.name));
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
  playNote.textContent = playNote.hidden ? '' : unplayableNotes(format).files;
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
  $('results-heading').textContent = resultsHeading(format, source);
  $('results').hidden = false;
}

$('zip').addEventListener('click', () => {
  unsaved = false;
});

// Writes every offered file into a folder (folder.js saveInto): the files are then saved, if
// they are still the ones offered.
export async function saveOffered(folder) {
  const files = offered;
  const names = await saveInto(folder, files);
  if (files === offered) unsaved = false;
  return names;
}

// Saves the offered files into the folder the player picked, and says how it went: which files
// were not written, where any were not; every file stays offered either way.
export async function saveIntoFolder(folder) {
  const files = offered;
  let note;
  try {
    const names = await saveOffered(folder);
    note = savedNote(folder.name, names.length);
  } catch (error) {
    const notSaved = error.notSaved || files.map((file) => file.name);
    note = notSavedNote(folder.name, notSaved, files.length, error.message);
  }
  // Files withdrawn meanwhile (a new run, another file picked) are no longer spoken of.
  if (files === offered && files.length > 0) $('saved').textContent = note;
}
