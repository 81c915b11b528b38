// The C interface that the web page's workers call: the integrity test, and one track's
// encode into memory through the writer records and the steps that the console tool's
// worker threads run. Every text the page shows comes from here, as the console shows it.
//
// A call that returns text returns a pointer into the module's memory, valid until the next
// call into the module that makes text (any gr_ call here but gr_text and the counts): the
// worker copies it out at once.
#include <emscripten/emscripten.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/banner.h"
#include "extract/extraction.h"
#include "extract/track_encode.h"
#include "integrity/music_check.h"
#include "integrity/music_digest.h"
#include "integrity/sha1.h"

namespace {

// What the last call that makes text made: console text, a name, a playlist.
std::string text;

// The music file as the tracks read it. A worker cannot read the picked file itself in every
// browser (WebKit refuses a worker's reads of it on a page opened from disk), so the page
// reads it and the worker hands each piece over before the step that reads it: the stream
// serves a read only from the piece given for exactly that place.
constexpr size_t kTrackInputBytes = size_t{1} << 20;
struct MusicInput {
  FILE* stream = nullptr;
  MusicReader reader{nullptr, {}, kUnknownPosition, kTrackInputBytes};
  uint64_t stream_position = 0;  // where the stream's next read starts
  std::vector<unsigned char> piece;
  uint64_t piece_offset = 0;
  size_t piece_bytes = 0;
  bool piece_given = false;  // a piece, perhaps empty (a failed read), was given for piece_offset
};
MusicInput input;

// The integrity test is fed by the worker, which reads the file ahead of the digest: it
// copies each piece into `pieces` and passes it on. A piece that does not end on a block
// boundary leaves its tail in `carry` for the next one.
constexpr size_t kCheckInputBytes = size_t{1} << 20;
static_assert(kCheckInputBytes % kSha1BlockBytes == 0, "pieces end on block boundaries");
struct CheckInput {
  std::vector<unsigned char> pieces;
  unsigned char carry[kSha1BlockBytes] = {};
  size_t carry_bytes = 0;
  uint64_t length = 0;  // the whole file's, as the worker states it
};
CheckInput check;

// The one track this instance encodes at a time.
struct TrackInHand {
  TrackEncode encode{};  // no writer: no track begun
  char file_name[kTrackNameBytes] = {};
  int shown_percent = -1;
  EncodedBytes encoded;     // what the last steps made
  bool steps_held = false;  // the last steps stopped for a piece of the music file
  // The piece of the music file the next step reads: where it starts and how long it is.
  uint64_t wanted_offset = 0;
  size_t wanted_bytes = 0;
};
TrackInHand track;

// Serves the read from the piece given for where the stream stands, however the C library
// splits it (emscripten's reads a piece at once, glibc's a byte at a time when unbuffered).
ssize_t read_given(void*, char* into, size_t count) {
  if (!input.piece_given || input.stream_position < input.piece_offset) return 0;
  const uint64_t at = input.stream_position - input.piece_offset;
  const size_t left = at < input.piece_bytes ? input.piece_bytes - static_cast<size_t>(at) : 0;
  const size_t got = std::min(count, left);
  std::memcpy(into, input.piece.data() + at, got);
  input.stream_position += got;
  if (got == left) input.piece_given = false;  // the piece is used up: a read past it gets none
  return static_cast<ssize_t>(got);
}

int seek_given(void*, off_t* offset, int whence) {
  if (whence != SEEK_SET) return -1;
  input.stream_position = static_cast<uint64_t>(*offset);
  return 0;
}

// The encoder of the track in hand goes as soon as the track ends or another begins: an
// instance makes several tracks, and would otherwise keep an encoder's state for each.
void release_encoder(TrackEncode& encode) {
  if (encode.writer != nullptr && encode.state != nullptr) {
    encode.writer->release_track(encode.state);
  }
  encode.state = nullptr;
  ByteBuffer().swap(encode.piece);
}

// Null for a format outside the table: it is refused, never taken for another.
const TrackWriter* writer_of(int format) {
  return format >= 0 && format < kOutputFormatCount ? kTrackWriters[format] : nullptr;
}

// The argument may be a file name of any length: the line is as long as it needs.
void append_printf(const char* format, const char* argument) {
  const int length = std::snprintf(nullptr, 0, format, argument);
  if (length <= 0) return;
  const size_t at = text.size();
  text.resize(at + static_cast<size_t>(length) + 1);
  std::snprintf(&text[at], static_cast<size_t>(length) + 1, format, argument);
  text.resize(at + static_cast<size_t>(length));
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* gr_banner() { return banner_text(); }

EMSCRIPTEN_KEEPALIVE const char* gr_check_prompt() { return kMusicCheckPrompt; }

// After the last track: the playlist line and the closing words.
EMSCRIPTEN_KEEPALIVE const char* gr_closing_text() {
  text = kPlaylistWritten;
  text += kFinishedText;
  return text.c_str();
}

EMSCRIPTEN_KEEPALIVE int gr_format_count() { return kOutputFormatCount; }

// Empty for a format outside the table.
EMSCRIPTEN_KEEPALIVE const char* gr_format_word(int format) {
  const TrackWriter* writer = writer_of(format);
  return writer != nullptr ? writer->format_word : "";
}

// The media type of the format's files; empty for a format outside the table.
EMSCRIPTEN_KEEPALIVE const char* gr_format_media_type(int format) {
  const TrackWriter* writer = writer_of(format);
  return writer != nullptr ? writer->media_type : "";
}

// 1 when the format's encode costs so much more than reading that tracks are worth
// encoding ahead of the integrity test's verdict.
EMSCRIPTEN_KEEPALIVE int gr_format_encodes_ahead(int format) {
  const TrackWriter* writer = writer_of(format);
  return writer != nullptr && writer->encodes_ahead ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int gr_track_count() { return kTrackCount; }

// Empty for a format outside the table or a number outside 1 to gr_track_count().
EMSCRIPTEN_KEEPALIVE const char* gr_track_file_name(int format, int number) {
  const TrackWriter* writer = writer_of(format);
  text.clear();
  if (writer == nullptr || number < 1 || number > kTrackCount) return text.c_str();
  char title[kTrackNameBytes], name[kTrackNameBytes];
  track_title(number, title);
  track_file_name(title, writer->extension, name);
  text = name;
  return text.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* gr_playlist_name() { return kPlaylistName; }

// The playlist of the first `tracks` tracks (at most all of them), as the console tool writes
// it; empty for a format outside the table.
EMSCRIPTEN_KEEPALIVE const char* gr_playlist(int format, int tracks) {
  std::string playlist;
  if (writer_of(format) == nullptr) tracks = 0;
  for (int number = 1; number <= tracks && number <= kTrackCount; ++number) {
    playlist += gr_track_file_name(format, number);
    playlist += '\n';
  }
  text = playlist;
  return text.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* gr_accepted_digest() {
  char digest[41];
  accepted_digest_text(digest);
  text = digest;
  return text.c_str();
}

// Whether this build accepts the project's reference music file rather than the game's own.
EMSCRIPTEN_KEEPALIVE int gr_accepts_reference_music() {
  return strcasecmp(gr_accepted_digest(), GR_MUSIC_REFERENCE_SHA1) == 0 ? 1 : 0;
}

// The size of the music file this build accepts, as the build was configured (GR_MUSIC_BYTES):
// a file of the game may go on past the last track.
static_assert(kExpectedMusicBytes >= kTrackOffsets[kTrackCount], "the file holds every track");
EMSCRIPTEN_KEEPALIVE double gr_music_bytes() { return static_cast<double>(kExpectedMusicBytes); }

// Opens the music file for the tracks, read from the pieces the worker is given.
EMSCRIPTEN_KEEPALIVE void gr_open_music() {
  if (input.stream == nullptr) {
    input.stream =
        fopencookie(nullptr, "rb", cookie_io_functions_t{read_given, nullptr, seek_given, nullptr});
    // Each read is one piece, as the worker gave it.
    std::setvbuf(input.stream, nullptr, _IONBF, 0);
  }
  input.piece.resize(kTrackInputBytes);
  input.piece_given = false;
  input.reader.music = input.stream;
  input.reader.position = kUnknownPosition;
}

// The integrity test of a file of `length` bytes, fed in pieces: gr_check_input() is where
// the worker copies up to gr_check_input_bytes() of them before each gr_check_update().
EMSCRIPTEN_KEEPALIVE void gr_check_begin(double length) {
  check.pieces.resize(kCheckInputBytes);
  check.length = static_cast<uint64_t>(length);
  check.carry_bytes = 0;
  sha1_reset();
}

EMSCRIPTEN_KEEPALIVE unsigned char* gr_check_input() { return check.pieces.data(); }

EMSCRIPTEN_KEEPALIVE size_t gr_check_input_bytes() { return kCheckInputBytes; }

// Digests the first `count` bytes of gr_check_input(), after what came before them.
EMSCRIPTEN_KEEPALIVE void gr_check_update(size_t count) {
  const unsigned char* at = check.pieces.data();
  if (count > check.pieces.size()) count = check.pieces.size();
  if (check.carry_bytes > 0) {
    const size_t taken = std::min(count, kSha1BlockBytes - check.carry_bytes);
    std::memcpy(check.carry + check.carry_bytes, at, taken);
    check.carry_bytes += taken;
    at += taken;
    count -= taken;
    if (check.carry_bytes < kSha1BlockBytes) return;
    sha1_block(check.carry);
    check.carry_bytes = 0;
  }
  const size_t blocks = count / kSha1BlockBytes;
  sha1_blocks(at, blocks);
  check.carry_bytes = count - blocks * kSha1BlockBytes;
  std::memcpy(check.carry, at + blocks * kSha1BlockBytes, check.carry_bytes);
}

// Ends the test: 1 when the file is the accepted one. gr_text() then holds what the console
// shows after the prompt, naming the file as `shown_path`; `read_failed` when a piece could
// not be read, as the console tool fails on a short read.
EMSCRIPTEN_KEEPALIVE int gr_check_finish(int read_failed, const char* shown_path) {
  if (read_failed == 0) sha1_finish(check.carry, check.carry_bytes, check.length * 8);
  const char* failure = music_verdict(read_failed != 0);
  check.pieces = std::vector<unsigned char>();  // the memory goes back for the encodes
  text.clear();
  if (failure != nullptr) {
    append_printf(failure, shown_path);
    return 0;
  }
  text = kMusicCheckPassed;
  return 1;
}

// The digest the last test computed, as sha1sum prints it.
EMSCRIPTEN_KEEPALIVE const char* gr_computed_digest() {
  char digest[41];
  for (int i = 0; i < 5; ++i) {
    std::snprintf(digest + 8 * i, sizeof digest - 8 * i, "%08x",
                  static_cast<unsigned>(sha1_state.h[i]));
  }
  text = digest;
  return text.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* gr_text() { return text.c_str(); }

// Starts the track's encode, in place of any track left unfinished; 0, and nothing started,
// for a format or number outside the tables or with no music file open.
EMSCRIPTEN_KEEPALIVE int gr_begin_track(int format, int number) {
  const TrackWriter* writer = writer_of(format);
  if (writer == nullptr || number < 1 || number > kTrackCount || input.stream == nullptr) return 0;
  release_encoder(track.encode);
  start_encode(track.encode, *writer, number);
  track.steps_held = false;
  track_file_name(track.encode.title, writer->extension, track.file_name);
  track.shown_percent = -1;
  text.clear();
  append_printf(kTrackAnnouncement, track.file_name);
  return 1;
}

// What gr_encode_steps returns; the worker asks for each by name. kNeedsInput stays in the
// worker: it gives the piece gr_input_wanted_* names, then runs the steps on.
enum StepsResult { kMore = 0, kTrackDone = 1, kTrackFailed = 2, kNeedsInput = 3 };

EMSCRIPTEN_KEEPALIVE int gr_steps_more() { return kMore; }

EMSCRIPTEN_KEEPALIVE int gr_steps_done() { return kTrackDone; }

EMSCRIPTEN_KEEPALIVE int gr_steps_failed() { return kTrackFailed; }

EMSCRIPTEN_KEEPALIVE int gr_steps_needs_input() { return kNeedsInput; }

// The piece the last kNeedsInput asked for.
EMSCRIPTEN_KEEPALIVE double gr_input_wanted_offset() {
  return static_cast<double>(track.wanted_offset);
}

EMSCRIPTEN_KEEPALIVE size_t gr_input_wanted_bytes() { return track.wanted_bytes; }

// Where the track being encoded ends in the music file: the worker reads no further ahead.
EMSCRIPTEN_KEEPALIVE double gr_input_end() { return track.encode.span.end; }

// Where the worker copies the piece, up to gr_input_room() bytes, before gr_input_given().
EMSCRIPTEN_KEEPALIVE unsigned char* gr_input() { return input.piece.data(); }

EMSCRIPTEN_KEEPALIVE size_t gr_input_room() { return input.piece.size(); }

// The piece that starts at `offset` is in gr_input(): `count` bytes of it, 0 when the page
// could not read it (the next step then fails as the console tool fails on a short read).
EMSCRIPTEN_KEEPALIVE void gr_input_given(double offset, size_t count) {
  input.piece_offset = static_cast<uint64_t>(offset);
  input.piece_bytes = std::min(count, input.piece.size());
  input.piece_given = true;
}

// Runs the track's next steps, up to a new progress figure, its end or its error, or up to a
// read of a piece not yet given. Then gr_text() holds what the console shows for them and
// gr_encoded_bytes() their bytes.
EMSCRIPTEN_KEEPALIVE int gr_encode_steps() {
  TrackEncode& encode = track.encode;
  if (encode.writer == nullptr || encode.phase == EncodePhase::kDone) {
    // No track begun, or it has ended: nothing runs, says anything or makes bytes.
    text.clear();
    track.encoded.clear();
    return kTrackFailed;
  }
  // After kNeedsInput the steps go on where they stopped, their text and bytes kept.
  if (!track.steps_held) {
    if (encode.phase != EncodePhase::kBegin) text.clear();  // the announcement goes out first
    track.encoded.clear();
  }
  track.steps_held = false;
  for (;;) {
    if (encode_next_read(encode, input.reader, track.wanted_offset, track.wanted_bytes) &&
        !(input.piece_given && input.piece_offset == track.wanted_offset)) {
      track.steps_held = true;
      return kNeedsInput;
    }
    const EncodeStep step = encode_step(encode, input.reader, track.encoded);
    bool new_figure = false;
    if (step.consumed_chunk) {
      const int percent = progress_percent(encode.span.length, step.remaining);
      if (percent != track.shown_percent) {
        char figure[16];
        std::snprintf(figure, sizeof figure, kProgressFigure, percent);
        text += figure;
        track.shown_percent = percent;
        new_figure = true;
      }
    }
    if (step.error != nullptr || step.last) {
      if (step.error != nullptr) {
        append_printf(step.error, track.file_name);
      } else {
        text += kTrackWritten;
      }
      release_encoder(encode);
      return step.error != nullptr ? kTrackFailed : kTrackDone;
    }
    if (new_figure) return kMore;
  }
}

EMSCRIPTEN_KEEPALIVE const unsigned char* gr_encoded_bytes() { return track.encoded.data(); }

EMSCRIPTEN_KEEPALIVE size_t gr_encoded_byte_count() { return track.encoded.size(); }

// The figure last shown for the track.
EMSCRIPTEN_KEEPALIVE int gr_percent() { return track.shown_percent; }

}  // extern "C"
