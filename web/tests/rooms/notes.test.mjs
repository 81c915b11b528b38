// The page's own words (notes.js), as a player reads them: what each run's end says, why a file
// was refused, which players play which format, what is said of the files offered and of saving
// them. Outcomes are made as run.js's header describes them, reasons and all.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  bytesText, extractingStatus, kStatuses, notSavedNote, outcomeNotes, playableNote, playerLabel,
  resultsHeading, savedNote, trackDoneLine, unplayableNotes,
} from '../../notes.js';
import { fakeInfo } from './fakes.mjs';

const info = { ...fakeInfo({ trackCount: 3, formats: ['wav', 'ogg', 'mp3'] }),
               musicBytes: 111809812 };
const [wav, ogg, mp3] = info.formats;
const filesOf = (count) => Array.from({ length: count }, (_, i) => ({ name: `file ${i}` }));
const runOf = (format, fileName = 'music.dat') => ({ file: { name: fileName }, info, format });

test('the status at the end of each run says what happened', () => {
  const failed = (failure, files = 0) => ({ kind: 'failed', files: filesOf(files), check: null,
                                            failure });
  const cases = [
    [{ kind: 'finished', files: filesOf(4), check: null, failure: null },
     'Finished: 4 files are ready below.'],
    [{ kind: 'stopped', files: [], check: null, failure: null },
     'The run was stopped; nothing was kept. Press Extract to start again.'],
    [failed({ reason: 'no-worker' }),
     'This browser could not start the page\'s encoder (it may be short of memory). Close ' +
     'other tabs or windows and press Extract again, or use another browser.'],
    [failed({ reason: 'broke', message: 'The test of the music file could not run: x' }),
     'The run broke off: The test of the music file could not run: x.'],
    [failed({ reason: 'track', number: 1, message: '' }),
     '01 Track.wav could not be made, as no worker of the page could encode it. Close other ' +
     'tabs or windows and press Extract to try again.'],
    [failed({ reason: 'track', number: 3, message: 'out of memory' }, 3),
     '03 Track.wav could not be made, as no worker of the page could encode it: out of ' +
     'memory. The tracks before it are offered below. Close other tabs or windows and press ' +
     'Extract to try again.'],
    [failed({ reason: 'tool', number: 2 }, 2),
     'The run ended with an error: see the console below.'],
    // A reason this page does not know of: nothing said of a console that may say nothing.
    [failed({ reason: 'unheard-of', message: 'what went wrong' }),
     'The run ended with an error: what went wrong.'],
    [failed({ reason: 'unheard-of' }), 'The run ended with an error.'],
  ];
  for (const [outcome, status] of cases) {
    assert.deepEqual(outcomeNotes(outcome, runOf(wav)), { status, refusal: null },
                     JSON.stringify(outcome.failure ?? outcome.kind));
  }
});

test('a refused file: the note says why, in the player\'s words', () => {
  const digests = 'This file\'s SHA-1 digest is ' + 'c'.repeat(40) + '; the accepted one is ' +
                  'd'.repeat(40) + '.';
  const testBuild = 'This page is a test build: it accepts only the reference music file that ' +
                    'the GR_MUSIC project makes for its tests, not the game\'s own music.dat.';
  const release = 'Pick the music.dat in the game\'s Data folder. If it is the one you picked, ' +
                  'either the game\'s copy is damaged (reinstalling the game restores it), or ' +
                  'it is from another edition of the game than this page was built for, and ' +
                  'you need a copy of GR_MUSIC built for its digest.';
  const notAccepted = (named) => named + ' is not the music file this page accepts.';
  const accepted = 'The accepted file is 111,809,812 bytes long';
  const cases = [
    // What a read that failed midway found is no digest of the file.
    ['read failed', { size: 5000, readFailed: true, computed: '' }, true,
     '"other.dat" (5,000 bytes) could not be read to the end: it may have been moved, changed ' +
     'or removed since it was picked. Pick it again, from where it lies now.'],
    ['read failed, release', { size: 5000, readFailed: true, computed: '' }, false,
     '"other.dat" (5,000 bytes) could not be read to the end: it may have been moved, changed ' +
     'or removed since it was picked. Pick it again, from where it lies now.'],
    ['short, test build', { size: 1, readFailed: false }, true,
     [notAccepted('"other.dat" (1 byte)'),
      accepted + ', so this one is too short to hold the tracks.', digests, testBuild].join(' ')],
    ['short, release', { size: 111809811, readFailed: false }, false,
     [notAccepted('"other.dat" (111,809,811 bytes)'),
      accepted + ', so this one is too short to hold the tracks.', digests, release].join(' ')],
    ['same size, another digest, test build', { size: 111809812, readFailed: false }, true,
     [notAccepted('"other.dat" (111,809,812 bytes)'), accepted + '.', digests, testBuild]
       .join(' ')],
    ['same size, another digest, release', { size: 111809812, readFailed: false }, false,
     [notAccepted('"other.dat" (111,809,812 bytes)'), accepted + '.', digests, release]
       .join(' ')],
    ['longer, release', { size: 111809813, readFailed: false }, false,
     [notAccepted('"other.dat" (111,809,813 bytes)'), accepted + '.', digests, release]
       .join(' ')],
  ];
  for (const [what, check, reference, said] of cases) {
    const outcome = { kind: 'refused', files: [], failure: null,
                      check: { computed: 'c'.repeat(40), genuine: false, ...check } };
    const run = { file: { name: 'other.dat' }, info: { ...info, reference }, format: wav };
    assert.deepEqual(outcomeNotes(outcome, run),
                     { status: 'The file was refused: see why below.', refusal: said }, what);
  }
});

test('sizes in bytes, as the page writes them', () => {
  for (const [count, said] of [[0, '0 bytes'], [1, '1 byte'], [2, '2 bytes'],
                               [999, '999 bytes'], [1000, '1,000 bytes'],
                               [111809812, '111,809,812 bytes']]) {
    assert.equal(bytesText(count), said);
  }
});

test('which formats this browser plays, and which players play the others', () => {
  const wavOnly = fakeInfo({ formats: ['wav'] }).formats;
  const flac = { word: 'flac', mediaType: 'audio/flac' };
  const playsOnly = (words) => (format) => words.includes(format.word);
  const oggPlayers = 'VLC plays OGG files; Apple\'s Music app does not (it plays MP3 and WAV, ' +
                     'not Ogg Vorbis).';
  const oggCaveat = 'Apple\'s Music app does not play OGG files: it plays MP3 and WAV.';
  const cases = [
    [info.formats, ['wav', 'ogg', 'mp3'], 'This browser can play WAV, OGG and MP3 files. ' +
      oggCaveat],
    [info.formats, ['wav', 'mp3'], 'This browser can play WAV and MP3 files, not OGG files. ' +
      oggPlayers],
    [info.formats, ['ogg'], 'This browser can play OGG files, not WAV or MP3 files. VLC and ' +
      'Apple\'s Music app play WAV files. VLC and Apple\'s Music app play MP3 files. ' +
      oggCaveat],
    [info.formats, ['mp3'], 'This browser can play MP3 files, not WAV or OGG files. VLC and ' +
      'Apple\'s Music app play WAV files. ' + oggPlayers],
    [info.formats, [], 'This browser cannot play WAV, OGG or MP3 files. VLC and Apple\'s Music ' +
      'app play WAV files. ' + oggPlayers + ' VLC and Apple\'s Music app play MP3 files.'],
    [wavOnly, ['wav'], 'This browser can play WAV files.'],
    [wavOnly, [], 'This browser cannot play WAV files. VLC and Apple\'s Music app play WAV ' +
      'files.'],
    // A format no player is named for.
    [[wav, flac], ['wav'], 'This browser can play WAV files, not FLAC files. Another music ' +
      'player may play FLAC files.'],
  ];
  for (const [formats, plays, said] of cases) {
    assert.equal(playableNote(formats, playsOnly(plays)), said,
                 `${formats.map((f) => f.word)} playing ${plays}`);
  }
});

test('the files offered: their heading, their players and the note where none plays', () => {
  assert.equal(resultsHeading(ogg, 'music.dat'), 'Your OGG files from music.dat');
  assert.equal(playerLabel('01 Track.ogg'), 'Listen to 01 Track.ogg');
  const cases = [
    [ogg, 'This browser cannot play OGG files, so they have no player here. VLC plays OGG ' +
      'files; Apple\'s Music app does not (it plays MP3 and WAV, not Ogg Vorbis).'],
    [mp3, 'This browser cannot play MP3 files, so they have no player here. VLC and Apple\'s ' +
      'Music app play MP3 files.'],
    [{ word: 'flac' }, 'This browser cannot play FLAC files, so they have no player here. ' +
      'Another music player may play FLAC files.'],
  ];
  for (const [format, note] of cases) {
    assert.deepEqual(unplayableNotes(format), { track: 'No player in this browser', files: note },
                     format.word);
  }
});

test('the lines said as a run goes and between runs', () => {
  assert.equal(extractingStatus(mp3, 'Music Backup.dat'),
               'Extracting MP3 files from "Music Backup.dat"…');
  assert.deepEqual([1, 3].map((number) => trackDoneLine(ogg, number, info.trackCount)),
                   ['01 Track.ogg is done (1 of 3).', '03 Track.ogg is done (3 of 3).']);
  const cases = [
    ['no worker could start', kStatuses.cannotStart,
     'This browser could not start the page\'s encoder. Try another browser, or close other ' +
     'tabs and reload the page.'],
    ['a file picked during a run', kStatuses.duringRun,
     'A run is going on: wait for it to end, or press Stop, before picking another file.'],
    ['a file picked after a run', kStatuses.withdrawn,
     'The files of the earlier run were withdrawn: press Extract to make them from this file.'],
  ];
  for (const [when, status, said] of cases) assert.equal(status, said, when);
});

test('what saving into a folder came to', () => {
  assert.equal(savedNote('Music', 4), 'Saved 4 files into the folder "Music".');
  assert.equal(notSavedNote('Music', ['03 Track.wav', 'Playlist.m3u'], 4, 'disk full'),
               '2 of 4 files could not be written into the folder "Music": 03 Track.wav, ' +
               'Playlist.m3u (disk full). Every file is still offered below: download those, ' +
               'or save into another folder.');
});
