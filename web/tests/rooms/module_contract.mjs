// What each call of the page's module (web/gr_music_web.cpp's C interface, as web/worker.js
// calls it through HEAPU8 and ccall) returns and says, in order: one table, run against the
// fake of the rooms' tests (fakeGrMusic, module_contract.test.mjs) and against the built
// module (web/tests/module_contract_test.mjs). Where the two part, the fake is wrong.
//
//   const rows = await contractRows(newModule, music)
//   newModule()   a promise of a fresh instance, the music file not yet opened
//   music         the bytes of the file the module accepts
// Each row is [the case, what it saw]; kContract holds what each case must see. What a call
// says (gr_text) is written as what it holds, not word for word: nothing, words, words naming
// the file's shown path or the track's file, or the track's announcement then words.

// The path a check is told to show: printf's marks in it must come out as they are.
export const kShownPath = 'picked %s %d music.dat';

const textOf = (m, pointer) => m.UTF8ToString(pointer);

function says(text, { announcement = null, file = null } = {}) {
  if (text === '') return 'nothing';
  let rest = text;
  const parts = [];
  if (announcement && rest.startsWith(announcement)) {
    parts.push('the announcement');
    rest = rest.slice(announcement.length);
  }
  if (rest !== '') {
    const named = [[kShownPath, 'the path'], [file, 'the file']]
      .filter(([name]) => name && rest.includes(name)).map(([, what]) => what);
    parts.push(named.length > 0 ? `words naming ${named.join(' and ')}` : 'words');
  }
  return parts.join(', then ');
}

// ---- The integrity test --------------------------------------------------------------------

// Digests `bytes` as worker.js does, in pieces of the input buffer, for a file stated to be
// `length` long; `count` is what each update is told, where a case tells it more.
function digest(m, bytes, length, count = (part) => part.length) {
  m._gr_check_begin(length);
  const room = m._gr_check_input_bytes();
  for (let at = 0; at < bytes.length; at += room) {
    const part = bytes.subarray(at, at + room);
    m.HEAPU8.set(part, m._gr_check_input());
    m._gr_check_update(count(part));
  }
}

function finish(m, readFailed) {
  const returned = m.ccall('gr_check_finish', 'number', ['number', 'string'],
                           [readFailed ? 1 : 0, kShownPath]);
  const line = `gr_check_finish → ${returned}, says ${says(textOf(m, m._gr_text()))}`;
  return { returned, line };
}

// What the digest computed is, beside the accepted one.
function computedLine(m, expected = textOf(m, m._gr_accepted_digest())) {
  const computed = textOf(m, m._gr_computed_digest());
  if (!/^[0-9a-f]{40}$/.test(computed)) return `computed: not a digest (${computed})`;
  return computed === expected ? 'computed: the one expected' : 'computed: another digest';
}

// ---- A track -------------------------------------------------------------------------------

// The track's ends in the music file: ends[n] is where track n ends, ends[0] 0.
function trackEnds(m, format, trackCount) {
  const ends = [0];
  for (let number = 1; number <= trackCount; number++) {
    m._gr_begin_track(format, number);
    ends.push(m._gr_input_end());
  }
  return ends;
}

const kCodeNames = ['more', 'done', 'failed', 'needs input'];
const codeName = (m, code) => {
  const codes = [m._gr_steps_more(), m._gr_steps_done(), m._gr_steps_failed(),
                 m._gr_steps_needs_input()];
  return kCodeNames[codes.indexOf(code)] ?? `unknown ${code}`;
};

// Encodes the track in hand as worker.js does, each piece it asks for given at once, up to
// its last answer; `give(offset, wanted, index)` may give the index-th piece asked for at
// another offset or of another count ({ offset, count }: the piece asked for where left
// out). What it saw: its answers (the first, each between, the last), its reads, its figures,
// its bytes (a failed answer's are no file's, and not read), and the answers of two calls
// after it.
function encode(m, start, end, music, known, give = () => ({})) {
  const lines = [];
  const answers = [];
  const room = m._gr_input_room();
  let expected = start;  // where the next piece asked for should start
  let readsOk = m._gr_input_end() === end;
  let short = false;
  let asks = 0;
  let figures = [];
  let bytes = 0;
  for (let call = 0; call < 100000; call++) {
    const code = m._gr_encode_steps();
    if (code === m._gr_steps_needs_input()) {
      const offset = m._gr_input_wanted_offset();
      const wanted = m._gr_input_wanted_bytes();
      if (offset !== expected || wanted !== Math.min(room, end - offset)) readsOk = false;
      const given = { offset, count: wanted, ...give(offset, wanted, asks++) };
      m.HEAPU8.set(music.subarray(given.offset, given.offset + given.count), m._gr_input());
      m._gr_input_given(given.offset, given.count);
      if (given.offset === offset) {
        expected = offset + given.count;
        short ||= given.count < wanted;
      }
      continue;
    }
    answers.push(`${codeName(m, code)}, says ${says(textOf(m, m._gr_text()), known)}`);
    figures.push(m._gr_percent());
    if (code !== m._gr_steps_failed()) bytes += m._gr_encoded_byte_count();
    if (code !== m._gr_steps_more()) break;
  }
  lines.push(`first answer: ${answers[0]}`);
  const between = new Set(answers.slice(1, -1));
  lines.push(`between: ${between.size === 0 ? 'none' : [...between].join('; ')}`);
  if (answers.length > 1) lines.push(`last answer: ${answers.at(-1)}`);
  const readTo = short ? 'up to the short piece'
    : expected === end ? 'to its end' : `to ${expected}`;
  const pieces = readsOk ? 'the input room or the rest' : 'other pieces';
  lines.push(`reads: ${pieces}, from its start ${readTo}`);
  // The figure last shown: -1 before the first.
  const last = figures.pop();
  const ending = last === 100 ? 'ending at 100' : last === -1 ? 'none shown' : 'ending below 100';
  const rising = figures.every((figure, i) => figure > (i > 0 ? figures[i - 1] : -1) &&
                                              figure <= 100);
  const each = rising ? 'new at each more, rising' : `not rising: ${figures}`;
  lines.push(`figures: ${each}, ${ending}`);
  lines.push(`bytes of its more and done answers: ${bytes > 0 ? 'some' : 'none'}`);
  for (let again = 0; again < 2; again++) {
    const code = m._gr_encode_steps();
    const left = m._gr_encoded_byte_count() > 0 ? 'bytes left' : 'no bytes';
    lines.push(`then: ${codeName(m, code)}, says ${says(textOf(m, m._gr_text()))}, ${left}`);
  }
  return lines;
}

// Begins the track as worker.js does: nothing that makes text comes between gr_begin_track
// and the first steps (the file name is asked for before), whose answer the announcement
// starts.
function begin(m, format, number) {
  const file = textOf(m, m._gr_track_file_name(format, number));
  const returned = m._gr_begin_track(format, number);
  const announcement = textOf(m, m._gr_text());
  return { line: `gr_begin_track → ${returned}, says ${says(announcement, { file })}`,
           known: { announcement, file } };
}

const kNamed = 'those tracks\' names, one a line';

// ---- The cases -----------------------------------------------------------------------------

// Each case, given a fresh instance, the music file and its tracks' ends (of format 0), says
// what it saw, one line a call or a summary of calls.
const kCases = {
  'what the page is told of the run': (m) => {
    const texts = ['banner', 'check_prompt', 'closing_text', 'playlist_name'];
    const codes = [m._gr_steps_more(), m._gr_steps_done(), m._gr_steps_failed(),
                   m._gr_steps_needs_input()];
    const digestText = textOf(m, m._gr_accepted_digest());
    const reference = m._gr_accepts_reference_music();
    const some = m._gr_format_count() > 0 && m._gr_track_count() > 0;
    return [
      ...texts.map((name) => `gr_${name} says ${says(textOf(m, m[`_gr_${name}`]()))}`),
      `accepted digest: ${/^[0-9a-f]{40}$/.test(digestText) ? 'a digest' : digestText}`,
      `accepts the reference music: ${[0, 1].includes(reference) ? '0 or 1' : reference}`,
      `formats and tracks: ${some ? 'some' : 'none'}`,
      `the steps' results: ${new Set(codes).size} apart`,
    ];
  },

  'the names, words and media types, in range and out of it': (m) => {
    const formats = m._gr_format_count();
    const tracks = m._gr_track_count();
    const lines = [];
    const kFormats = [[-1, 'format -1'], [0, 'format 0'], [formats, 'the format count']];
    for (const [format, what] of kFormats) {
      const word = says(textOf(m, m._gr_format_word(format)));
      const type = says(textOf(m, m._gr_format_media_type(format)));
      const ahead = m._gr_format_encodes_ahead(format);
      const aheadSaid = format === 0 && [0, 1].includes(ahead) ? '0 or 1' : ahead;
      lines.push(`${what}: word says ${word}, media type says ${type}, encodes ahead ${aheadSaid}`);
    }
    const numbers = [[0, 0, 'track 0'], [0, 1, 'track 1'], [0, tracks, 'the last track'],
                     [0, tracks + 1, 'the track after the last'], [-1, 1, 'format -1'],
                     [formats, 1, 'the format count']];
    for (const [format, number, what] of numbers) {
      const name = textOf(m, m._gr_track_file_name(format, number));
      lines.push(`file name of ${what}: says ${says(name)}`);
    }
    // The playlist of k tracks is their file names, one a line, however many are asked for.
    const names = [];
    for (let number = 1; number <= tracks; number++) {
      names.push(textOf(m, m._gr_track_file_name(0, number)));
    }
    for (const [count, what] of [[0, 'no track'], [1, 'one track'], [tracks, 'every track'],
                                 [tracks + 5, 'more tracks than there are']]) {
      const listed = names.slice(0, count).map((name) => `${name}\n`).join('');
      const playlist = textOf(m, m._gr_playlist(0, count));
      const said = playlist === listed ? kNamed : JSON.stringify(playlist);
      lines.push(`playlist of ${what}: ${said}`);
    }
    return lines;
  },

  'a whole run: the accepted file, its first track and its last': (m, music, ends) => {
    const lines = [];
    m._gr_open_music();
    digest(m, music, music.length);
    lines.push(finish(m, false).line, computedLine(m));
    const last = m._gr_track_count();
    const where = ends[last] === m._gr_music_bytes() ? 'where the music file does' : 'elsewhere';
    lines.push(`the last track ends ${where}`);
    for (const number of [1, last]) {
      const { line, known } = begin(m, 0, number);
      lines.push(line, ...encode(m, ends[number - 1], ends[number], music, known));
    }
    return lines;
  },

  'a refusal: one byte changed, or a length other than the bytes fed': (m, music) => {
    const changed = music.slice();
    changed[changed.length >> 1] ^= 1;
    digest(m, changed, changed.length);
    const lines = [finish(m, false).line, computedLine(m)];
    digest(m, music, music.length + 1);
    lines.push(finish(m, false).line, computedLine(m));
    return lines;
  },

  'a failed read in the integrity test': (m, music) => {
    digest(m, music.subarray(0, music.length >> 1), music.length);
    return [finish(m, true).line];
  },

  // A count past the input buffer digests the buffer and no more.
  'an update told more than the input buffer holds': async (m, music, ends, newModule) => {
    const room = m._gr_check_input_bytes();
    const head = music.subarray(0, room);
    const other = await newModule();
    digest(other, head, room);
    finish(other, false);
    digest(m, head, room, (part) => part.length + 1);
    finish(m, false);
    return [computedLine(m, textOf(other, other._gr_computed_digest()))];
  },

  'a failed read in a track: at its first piece, at its third': (m, music, ends) => {
    m._gr_open_music();
    const lines = [];
    for (const failing of [0, 2]) {
      const { line, known } = begin(m, 0, 1);
      const give = (offset, wanted, index) => (index === failing ? { count: 0 } : {});
      lines.push(line, ...encode(m, 0, ends[1], music, known, give));
    }
    return lines;
  },

  // A piece shorter than asked for is the file's end: the track fails where it runs out.
  'a short piece': (m, music, ends) => {
    m._gr_open_music();
    const { line, known } = begin(m, 0, 1);
    const give = (offset, wanted, index) => (index === 1 ? { count: wanted >> 1 } : {});
    return [line, ...encode(m, 0, ends[1], music, known, give)];
  },

  // The steps take only the piece for where they stand, and ask again.
  'a piece given for another offset': (m, music, ends) => {
    m._gr_open_music();
    const { line, known } = begin(m, 0, 1);
    let again = 'asked for another';
    const give = (offset, wanted, index) => {
      if (index === 0) return { offset: offset + 1 };
      if (index === 1 && offset === 0) again = 'asked for it again';
      return {};
    };
    const lines = encode(m, 0, ends[1], music, known, give);
    return [line, `after the piece for another offset: ${again}`, ...lines];
  },

  'the track guards: no music open, a format or number out of range, none begun': (m, _, ends) => {
    const tracks = m._gr_track_count();
    const formats = m._gr_format_count();
    const steps = () =>
      `${codeName(m, m._gr_encode_steps())}, says ${says(textOf(m, m._gr_text()))}`;
    const lines = [`before the music is open: gr_begin_track → ${m._gr_begin_track(0, 1)}`,
                   `steps: ${steps()}`];
    m._gr_open_music();
    const kRefused = [[-1, 1, 'format -1'], [formats, 1, 'the format count'], [0, 0, 'track 0'],
                      [0, tracks + 1, 'the track after the last']];
    for (const [format, number, what] of kRefused) {
      lines.push(`${what}: gr_begin_track → ${m._gr_begin_track(format, number)}`);
    }
    lines.push(`none begun, steps: ${steps()}`);
    // A track refused leaves the one in hand: its steps go on from its start.
    m._gr_begin_track(0, 2);
    const refused = m._gr_begin_track(0, 0);
    lines.push(`track 2 begun, then track 0 refused: gr_begin_track → ${refused}`);
    const code = codeName(m, m._gr_encode_steps());
    const at = m._gr_input_wanted_offset() === ends[1] ? 'track 2\'s start' : 'elsewhere';
    lines.push(`steps: ${code}, at ${at}`);
    return lines;
  },
};

// What each case must see, in order.
const kAfterItsEnd = Array(2).fill('then: failed, says nothing, no bytes');
const kBegun = 'gr_begin_track → 1, says words naming the file';
const kWholeTrack = [
  kBegun,
  'first answer: more, says the announcement, then words',
  'between: more, says words',
  'last answer: done, says words',
  'reads: the input room or the rest, from its start to its end',
  'figures: new at each more, rising, ending at 100',
  'bytes of its more and done answers: some',
  ...kAfterItsEnd,
];
const kCutShort = [
  'first answer: more, says the announcement, then words',
  'between: more, says words',
  'last answer: failed, says words',
  'reads: the input room or the rest, from its start up to the short piece',
  'figures: new at each more, rising, ending below 100',
  'bytes of its more and done answers: some',
  ...kAfterItsEnd,
];
export const kContract = {
  'what the page is told of the run': [
    'gr_banner says words',
    'gr_check_prompt says words',
    'gr_closing_text says words',
    'gr_playlist_name says words',
    'accepted digest: a digest',
    'accepts the reference music: 0 or 1',
    'formats and tracks: some',
    'the steps\' results: 4 apart',
  ],
  'the names, words and media types, in range and out of it': [
    'format -1: word says nothing, media type says nothing, encodes ahead 0',
    'format 0: word says words, media type says words, encodes ahead 0 or 1',
    'the format count: word says nothing, media type says nothing, encodes ahead 0',
    'file name of track 0: says nothing',
    'file name of track 1: says words',
    'file name of the last track: says words',
    'file name of the track after the last: says nothing',
    'file name of format -1: says nothing',
    'file name of the format count: says nothing',
    `playlist of no track: ${kNamed}`,
    `playlist of one track: ${kNamed}`,
    `playlist of every track: ${kNamed}`,
    `playlist of more tracks than there are: ${kNamed}`,
  ],
  'a whole run: the accepted file, its first track and its last': [
    'gr_check_finish → 1, says words',
    'computed: the one expected',
    'the last track ends where the music file does',
    ...kWholeTrack,
    ...kWholeTrack,
  ],
  'a refusal: one byte changed, or a length other than the bytes fed': [
    'gr_check_finish → 0, says words',
    'computed: another digest',
    'gr_check_finish → 0, says words',
    'computed: another digest',
  ],
  'a failed read in the integrity test': ['gr_check_finish → 0, says words naming the path'],
  'an update told more than the input buffer holds': ['computed: the one expected'],
  'a failed read in a track: at its first piece, at its third': [
    kBegun,
    'first answer: failed, says the announcement, then words',
    'between: none',
    'reads: the input room or the rest, from its start up to the short piece',
    'figures: new at each more, rising, none shown',
    'bytes of its more and done answers: none',
    ...kAfterItsEnd,
    kBegun,
    ...kCutShort,
  ],
  'a short piece': [kBegun, ...kCutShort],
  'a piece given for another offset': [
    kBegun, 'after the piece for another offset: asked for it again', ...kWholeTrack.slice(1),
  ],
  'the track guards: no music open, a format or number out of range, none begun': [
    'before the music is open: gr_begin_track → 0',
    'steps: failed, says nothing',
    'format -1: gr_begin_track → 0',
    'the format count: gr_begin_track → 0',
    'track 0: gr_begin_track → 0',
    'the track after the last: gr_begin_track → 0',
    'none begun, steps: failed, says nothing',
    'track 2 begun, then track 0 refused: gr_begin_track → 0',
    'steps: needs input, at track 2\'s start',
  ],
};

// Runs every case, each on a fresh instance: [case, lines] in the table's order.
export async function contractRows(newModule, music) {
  const facts = await newModule();
  facts._gr_open_music();
  const ends = trackEnds(facts, 0, facts._gr_track_count());
  const rows = [];
  for (const [name, run] of Object.entries(kCases)) {
    // A case that throws says so, and the others still run.
    const lines = await Promise.resolve(newModule())
      .then((m) => run(m, music, ends, newModule))
      .catch((error) => [`threw: ${error.message}`]);
    rows.push([name, lines]);
  }
  return rows;
}
