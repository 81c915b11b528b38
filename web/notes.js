// The page's own words: every status, note and label the view shows that is not the module's
// (the module's texts come through the worker's info and check). Pure functions of what the run
// and the browser say; view.js writes them into the page, page.js announces the tracks done.
import { kFailureReasons } from './run.js';

// A size as the page writes it: "1 byte", "2,000 bytes".
export const bytesText = (count) => count.toLocaleString('en-US') +
  (count === 1 ? ' byte' : ' bytes');

const upper = (format) => format.word.toUpperCase();

// ---- Statuses between runs ------------------------------------------------------------------

// Stryker disable StringLiteral: the page's prose; tests check what a note chooses and carries
export const kStatuses = Object.freeze({
  cannotStart: 'This browser could not start the page\'s encoder. Try another browser, or ' +
               'close other tabs and reload the page.',
  duringRun: 'A run is going on: wait for it to end, or press Stop, before picking another ' +
             'file.',
  withdrawn: 'The files of the earlier run were withdrawn: press Extract to make them from ' +
             'this file.',
});

export const extractingStatus = (format, fileName) =>
  'Extracting ' + upper(format) + ' files from "' + fileName + '"…';

// The line a screen reader says as a track is done.
export const trackDoneLine = (format, number, trackCount) =>
  format.files[number - 1] + ' is done (' + number + ' of ' + trackCount + ').';
// Stryker restore StringLiteral

// ---- A run's end ----------------------------------------------------------------------------

// What the page says of a run's outcome: the status line, and for a refused file the note on
// why (null otherwise). `run` is { file, info, format } of the run.
export function outcomeNotes(outcome, run) {
  switch (outcome.kind) {
    case 'stopped':
      // Stryker disable next-line StringLiteral: the page's prose, no contract
      return { status: 'The run was stopped; nothing was kept. Press Extract to start again.',
               refusal: null };
    case 'refused':
      // Stryker disable next-line StringLiteral: the page's prose, no contract
      return { status: 'The file was refused: see why below.',
               refusal: refusalNote(run.file.name, outcome.check, run.info) };
    case 'finished':
      // Stryker disable next-line StringLiteral: the page's prose, no contract
      return { status: 'Finished: ' + outcome.files.length + ' files are ready below.',
               refusal: null };
    default:
      return { status: failureNote(outcome, run.format), refusal: null };
  }
}

// What the page says of a failed run, in plain words.
// Stryker disable StringLiteral: the page's prose; tests check what a note chooses and carries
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
    case kFailureReasons.tool:
      // The extractor said why on the console, as the console tool does.
      return 'The run ended with an error: see the console below.';
    default:
      return 'The run ended with an error' + (message ? ': ' + message : '') + '.';
  }
}

// What the page found when the file is not the one it accepts, in plain words.
function refusalNote(fileName, check, info) {
  const named = '"' + fileName + '" (' + bytesText(check.size) + ')';
  if (check.readFailed) {
    return named + ' could not be read to the end: it may have been moved, changed or ' +
           'removed since it was picked. Pick it again, from where it lies now.';
  }
  return [
    named + ' is not the music file this page accepts.',
    'The accepted file is ' + bytesText(info.musicBytes) + ' long' +
      (check.size < info.musicBytes ? ', so this one is too short' : '') + '.',
    'This file\'s SHA-1 digest is ' + check.computed + '; the accepted one is ' + info.digest +
      '.',
    info.reference
      ? 'This page is a test build: it accepts only the reference music file that the ' +
        'GR_MUSIC project makes for its tests, not the game\'s own music.dat.'
      : 'Pick the music.dat in the game\'s Data folder. If it is the one you picked, either ' +
        'the game\'s copy is damaged (reinstalling the game restores it), or it is from ' +
        'another edition of the game than this page was built for, and you need a copy of ' +
        'GR_MUSIC built for its digest.',
  ].join(' ');
}
// Stryker restore StringLiteral

// ---- Which formats this browser plays, and which players play the others -------------------

// Players whose own documentation says they play the format: VideoLAN's description names MP3
// and Ogg Vorbis; VLC reads WAV. Apple's Music app plays MP3 and WAV but not Ogg Vorbis, which
// a player on Apple's devices should hear before choosing OGG.
// Stryker disable StringLiteral: the page's prose; tests check what a note chooses and carries
const kPlayersOf = {
  wav: 'VLC and Apple\'s Music app play WAV files.',
  ogg: 'VLC plays OGG files; Apple\'s Music app does not (it plays MP3 and WAV, not Ogg Vorbis).',
  mp3: 'VLC and Apple\'s Music app play MP3 files.',
};
const playersOf = (format) => kPlayersOf[format.word] ||
  'Another music player may play ' + upper(format) + ' files.';
// Said of a format even where this browser plays it: the player's own may not.
const kNotPlayedBy = {
  ogg: 'Apple\'s Music app does not play OGG files: it plays MP3 and WAV.',
};
// Stryker restore StringLiteral

const wordsOf = (formats, last) => {
  const words = formats.map(upper);
  // Stryker disable next-line StringLiteral: fewer than two words have no separator to show
  return words.length < 2 ? words.join('')
    : words.slice(0, -1).join(', ') + ' ' + last + ' ' + words[words.length - 1];
};

// The note beside the format choice: which of `formats` this browser plays (`canPlay(format)`,
// the browser's own answer), who plays the others, and what a player's own may not play.
export function playableNote(formats, canPlay) {
  const can = formats.filter((format) => canPlay(format));
  const cannot = formats.filter((format) => !canPlay(format));
  // Stryker disable StringLiteral: the page's prose; tests check what a note chooses and carries
  const said = cannot.length === 0
    ? 'This browser can play ' + wordsOf(can, 'and') + ' files.'
    : can.length === 0
      ? 'This browser cannot play ' + wordsOf(cannot, 'or') + ' files.'
      : 'This browser can play ' + wordsOf(can, 'and') + ' files, not ' +
        wordsOf(cannot, 'or') + ' files.';
  // Stryker restore StringLiteral
  const caveats = can.map((format) => kNotPlayedBy[format.word]).filter(Boolean);
  return [said, ...cannot.map(playersOf), ...caveats].join(' ');
}

// ---- The files a run offers -----------------------------------------------------------------

// What stands for a track's player where this browser cannot play its format, and the note
// above the files that says which players do.
// Stryker disable StringLiteral: the page's prose; tests check what a note chooses and carries
export const unplayableNotes = (format) => ({
  track: 'No player in this browser',
  files: 'This browser cannot play ' + upper(format) + ' files, so they have no player here. ' +
         playersOf(format),
});

// The name a screen reader gives a track's player.
export const playerLabel = (fileName) => 'Listen to ' + fileName;

export const resultsHeading = (format, source) => 'Your ' + upper(format) + ' files from ' +
                                                  source;

// What saving into a folder came to: every file written, or the files that were not
// (`notSaved` of `count`) and the first one's reason.
export const savedNote = (folderName, count) =>
  'Saved ' + count + ' files into the folder "' + folderName + '".';

export const notSavedNote = (folderName, notSaved, count, reason) =>
  notSaved.length + ' of ' + count + ' files could not be written into the folder "' +
  folderName + '": ' + notSaved.join(', ') + (reason ? ' (' + reason + ')' : '') +
  '. Every file is still offered ' +
  'below: download those, or save into another folder.';
// Stryker restore StringLiteral
