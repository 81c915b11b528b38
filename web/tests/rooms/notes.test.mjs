// The page's own words (notes.js), tested by what each note chooses and what it carries: the
// variant an outcome, a refused file or a browser's answer takes, the inputs it must name (file
// names, sizes, digests, format words, messages), and how lists of words are joined. The
// sentences themselves are the page's prose, no contract: none is copied here. Outcomes are made
// as run.js's header describes them, reasons and all.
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
const flac = { word: 'flac' };  // a format no player is named for
const filesOf = (count) => Array.from({ length: count }, (_, i) => ({ name: `file ${i}` }));
const runOf = (format, fileName = 'music.dat') => ({ file: { name: fileName }, info, format });

// A note's sentences, as a reader takes them apart.
const sentencesOf = (text) => text.split(/(?<=\.) /);
// Every note says what it was given, and no empty or missing word in its place.
const wellFormed = (text) => {
  assert.equal(typeof text, 'string');
  assert.doesNotMatch(text, /undefined|null|NaN|  | [.,:;)]|^ | $/, text);
  return text;
};
// `text` with each of `pairs` [from, to] replaced once, in order: two notes of one variant are
// the same once what they carry is swapped.
const swapped = (text, pairs) => pairs.reduce((said, [from, to]) => {
  assert.ok(said.includes(from), `"${from}" in "${said}"`);
  return said.replace(from, to);
}, wellFormed(text));

// ---- A run's end ----------------------------------------------------------------------------

const failed = (failure, files = 0) => ({ kind: 'failed', files: filesOf(files), check: null,
                                          failure });
const refused = (check) => ({ kind: 'refused', files: [], failure: null,
                              check: { genuine: false, computed: 'c'.repeat(40),
                                       readFailed: false, size: 5000, ...check } });
const statusOf = (outcome, format = wav) => wellFormed(outcomeNotes(outcome, runOf(format)).status);

test('each outcome has a status of its own, and only a refused file a note on why', () => {
  // One message for all, so that the statuses differ by what each chose.
  const cases = [
    ['finished', { kind: 'finished', files: filesOf(4), check: null, failure: null }],
    ['stopped', { kind: 'stopped', files: [], check: null, failure: null }],
    ['refused', refused({})],
    ['no worker', failed({ reason: 'no-worker' })],
    ['broke', failed({ reason: 'broke', message: 'x' })],
    ['track', failed({ reason: 'track', number: 1, message: 'x' })],
    ['tool', failed({ reason: 'tool', number: 1 })],
    ['a reason this page does not know of', failed({ reason: 'unheard-of', message: 'x' })],
    // Not the tool's status: nothing said of a console that may say nothing.
    ['a reason unknown, without a message', failed({ reason: 'unheard-of' })],
  ];
  const said = new Map();
  for (const [what, outcome] of cases) {
    const { status, refusal } = outcomeNotes(outcome, runOf(wav));
    wellFormed(status);
    for (const [other, before] of said) assert.notEqual(status, before, `${what}, ${other}`);
    said.set(what, status);
    if (what === 'refused') wellFormed(refusal);
    else assert.equal(refusal, null, what);
  }
});

test('a status carries the count of files, the message and the track\'s file name', () => {
  const finished = (count) => statusOf({ kind: 'finished', files: filesOf(count), check: null,
                                         failure: null });
  assert.equal(swapped(finished(4), [['4', '17']]), finished(17));
  const broke = (message) => statusOf(failed({ reason: 'broke', message }));
  assert.equal(swapped(broke('the test could not run'), [['the test could not run', 'x']]),
               broke('x'));
  // A message after ": " where there is one, and nothing in its place where there is none.
  for (const reason of ['track', 'unheard-of']) {
    const note = (message) => statusOf(failed({ reason, number: 2, message }));
    assert.equal(swapped(note('out of memory'), [[': out of memory', '']]), note(''), reason);
  }
  // The track that could not be made, by its file name in the run's format.
  const trackFailed = (format, number, files = 0) =>
    statusOf(failed({ reason: 'track', number, message: 'm' }, files), format);
  assert.equal(swapped(trackFailed(ogg, 2), [[ogg.files[1], mp3.files[2]]]), trackFailed(mp3, 3));
  // "The tracks before it are offered" only where there are files: one sentence more.
  const none = sentencesOf(trackFailed(wav, 3, 0));
  const some = sentencesOf(trackFailed(wav, 3, 1));
  const added = some.filter((sentence) => !none.includes(sentence));
  assert.equal(added.length, 1);
  assert.deepEqual(some.filter((sentence) => sentence !== added[0]), none);
  assert.equal(trackFailed(wav, 3, 3), trackFailed(wav, 3, 1));
  // The extractor said why on the console: its status names neither track nor files.
  assert.equal(statusOf(failed({ reason: 'tool', number: 1 })),
               statusOf(failed({ reason: 'tool', number: 3 }, 2), ogg));
});

test('a refused file: the note names it and its size, and says why by what was found', () => {
  const computed = 'c'.repeat(40);
  const refusal = (check, { reference = true, name = 'other.dat' } = {}) => {
    const notes = outcomeNotes(refused({ computed, ...check }),
                               { file: { name }, info: { ...info, reference }, format: wav });
    return wellFormed(notes.refusal);
  };
  const sizes = [1, 5000, info.musicBytes - 1, info.musicBytes, info.musicBytes + 1];
  const statuses = new Set();
  for (const readFailed of [true, false]) {
    for (const reference of [true, false]) {
      for (const size of sizes) {
        for (const name of ['other.dat', 'Music Backup.dat']) {
          const note = refusal({ size, readFailed }, { reference, name });
          assert.ok(note.includes(name) && note.includes(bytesText(size)), note);
        }
        statuses.add(outcomeNotes(refused({ size, readFailed }), runOf(wav)).status);
      }
    }
  }
  assert.equal(statuses.size, 1, 'one status for every refused file');

  // A read that failed midway found no digest of the file: nothing is said of digests or of the
  // accepted size, in a test build or a release alike.
  const unread = refusal({ size: 5000, readFailed: true });
  for (const fact of [computed, info.digest, bytesText(info.musicBytes)]) {
    assert.ok(!unread.includes(fact), `"${fact}" in "${unread}"`);
  }
  assert.equal(refusal({ size: 5000, readFailed: true }, { reference: false }), unread);

  // A file read to its end: both digests, the file's first, and the accepted size.
  const read = refusal({ size: 5000 });
  assert.ok(read.includes(bytesText(info.musicBytes)), read);
  assert.ok(read.indexOf(computed) >= 0 && read.indexOf(computed) < read.indexOf(info.digest),
            read);

  // "Too short" only below the accepted size.
  const shape = (size) => swapped(refusal({ size }), [[bytesText(size), '#']]);
  assert.equal(shape(1), shape(info.musicBytes - 1));
  assert.equal(shape(info.musicBytes), shape(info.musicBytes + 1));
  assert.ok(shape(info.musicBytes - 1).length > shape(info.musicBytes).length);

  // After the digests, a test build says it is one; a release says what else to pick.
  const release = refusal({ size: 5000 }, { reference: false });
  const found = read.slice(0, read.indexOf(info.digest) + info.digest.length);
  assert.ok(release.startsWith(found) && release !== read, release);
  assert.match(read, /test build/);
  assert.doesNotMatch(release, /test build/);
});

test('sizes in bytes, as the page writes them', () => {
  for (const [count, said] of [[0, '0 bytes'], [1, '1 byte'], [2, '2 bytes'],
                               [999, '999 bytes'], [1000, '1,000 bytes'],
                               [111809812, '111,809,812 bytes']]) {
    assert.equal(bytesText(count), said);
  }
});

// ---- Which formats this browser plays -------------------------------------------------------

// The players named for a format: what the note above the files says after its first sentence.
const playersOf = (format) => sentencesOf(wellFormed(unplayableNotes(format).files)).slice(1);

test('which formats this browser plays: their words as a list, then who plays the others', () => {
  const wavOnly = [wav];
  const noteOf = (formats, words) =>
    sentencesOf(wellFormed(playableNote(formats, (format) => words.includes(format.word))));
  const first = (formats, words, lists) => swapped(noteOf(formats, words)[0], lists);
  // The words listed, those it plays joined by "and", the others by "or": the same sentence for
  // one word as for three.
  assert.equal(first(info.formats, ['wav', 'ogg', 'mp3'], [['WAV, OGG and MP3', '#']]),
               first(wavOnly, ['wav'], [['WAV', '#']]));
  assert.equal(first(info.formats, [], [['WAV, OGG or MP3', '#']]),
               first(wavOnly, [], [['WAV', '#']]));
  assert.equal(first(info.formats, ['wav', 'mp3'], [['WAV and MP3', '#1'], ['OGG', '#2']]),
               first(info.formats, ['ogg'], [['OGG', '#1'], ['WAV or MP3', '#2']]));
  assert.notEqual(first(wavOnly, ['wav'], [['WAV', '#']]), first(wavOnly, [], [['WAV', '#']]));

  // Then the players of each format it cannot play, in the formats' order, and what is said of
  // OGG even where this browser plays it.
  const caveat = noteOf(info.formats, ['wav', 'ogg', 'mp3']).slice(1);
  assert.equal(caveat.length, 1);
  assert.ok(caveat[0].includes('OGG'), caveat[0]);
  const cases = [
    [[wav, mp3], ['wav', 'mp3'], []],
    [info.formats, ['wav', 'mp3'], playersOf(ogg)],
    [info.formats, ['ogg'], [...playersOf(wav), ...playersOf(mp3), ...caveat]],
    [info.formats, [], [...playersOf(wav), ...playersOf(ogg), ...playersOf(mp3)]],
    [wavOnly, [], playersOf(wav)],
    [[wav, flac], ['wav'], playersOf(flac)],
  ];
  for (const [formats, words, rest] of cases) {
    assert.deepEqual(noteOf(formats, words).slice(1), rest,
                     `${formats.map((format) => format.word)} playing ${words}`);
  }
});

test('the players named for each format, and for a format no player is named for', () => {
  const unnamed = playersOf(flac).join(' ');
  assert.ok(unnamed.includes('FLAC'), unnamed);
  for (const format of [wav, ogg, mp3]) {
    const upper = format.word.toUpperCase();
    const named = playersOf(format).join(' ');
    assert.ok(named.includes(upper), named);
    assert.notEqual(named, swapped(unnamed, [['FLAC', upper]]), format.word);
  }
});

// ---- The files a run offers, and the lines said as a run goes -------------------------------

test('the files offered: the heading, the players\' names, the note where none plays', () => {
  assert.equal(swapped(resultsHeading(ogg, 'music.dat'),
                       [['OGG', 'MP3'], ['music.dat', 'Music Backup.dat']]),
               resultsHeading(mp3, 'Music Backup.dat'));
  assert.equal(swapped(playerLabel('01 Track.ogg'), [['01 Track.ogg', '02 Track.mp3']]),
               playerLabel('02 Track.mp3'));
  // Where this browser plays the format not: one stand-in for every track's player, whatever
  // the format, and a note that names the format before its players (tested above).
  const { track } = unplayableNotes(wav);
  wellFormed(track);
  for (const format of [ogg, mp3, flac]) {
    const { track: itsTrack, files } = unplayableNotes(format);
    assert.equal(itsTrack, track, format.word);
    assert.equal(swapped(sentencesOf(files)[0], [[format.word.toUpperCase(), 'WAV']]),
                 sentencesOf(unplayableNotes(wav).files)[0], format.word);
  }
});

test('the lines said as a run goes and between runs', () => {
  assert.equal(swapped(extractingStatus(mp3, 'Music Backup.dat'),
                       [['MP3', 'OGG'], ['Music Backup.dat', 'music.dat']]),
               extractingStatus(ogg, 'music.dat'));
  // The track's file name, then its number of the count of tracks.
  const done = swapped(trackDoneLine(wav, 2, 3), [[wav.files[1], '#']]);
  assert.equal(swapped(done, [['2', '1'], ['3', '7']]),
               swapped(trackDoneLine(mp3, 1, 7), [[mp3.files[0], '#']]));
  assert.ok(done.indexOf('#') < done.indexOf('2') && done.indexOf('2') < done.indexOf('3'), done);
  // The statuses view.js chooses between runs are told apart.
  const statuses = ['cannotStart', 'duringRun', 'withdrawn'].map((name) => kStatuses[name]);
  statuses.forEach(wellFormed);
  assert.equal(new Set(statuses).size, statuses.length);
});

test('what saving into a folder came to: the folder, the counts, the files not written', () => {
  assert.equal(swapped(savedNote('Music', 4), [['Music', 'Backup'], ['4', '10']]),
               savedNote('Backup', 10));
  const notSaved = notSavedNote('Music', ['Intro.wav', 'Playlist.m3u'], 4, 'disk full');
  assert.equal(swapped(notSaved, [['2', '1'], ['4', '9'], ['Music', 'Backup'],
                                  ['Intro.wav, Playlist.m3u', 'Outro.wav'],
                                  ['disk full', 'gone']]),
               notSavedNote('Backup', ['Outro.wav'], 9, 'gone'));
  assert.ok(notSaved.indexOf('2') < notSaved.indexOf('4'), 'those not written, of how many');
  assert.ok(notSavedNote('Music', ['a', 'b', 'c'], 4, 'x').includes('a, b, c'));
  // A failure with no text of its own: the same note, less the reason.
  assert.equal(notSavedNote('Music', ['Intro.wav', 'Playlist.m3u'], 4, ''),
               notSaved.replace(' (disk full)', ''));
});
