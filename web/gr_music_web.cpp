// The C interface that the web page's workers call: the integrity test, and one track's
// encode into memory through the writer records and the steps that the console tool's
// worker threads run. Every text the page shows comes from here, as the console shows it.
#include <emscripten/emscripten.h>
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/banner.h"
#include "extract/extraction.h"
#include "extract/track_encode.h"
#include "integrity/music_check.h"

namespace {

// What the last call that makes text made: console text, a name, a playlist.
std::string text;

// Each read that reaches the browser costs a File.slice and a copy, so the streams take the
// music file in large pieces: the digest, which reads it all, in 16 MiB ones on a stream of
// its own that lives only as long as the test; the tracks in 1 MiB ones.
constexpr size_t kCheckBufferBytes = size_t{16} << 20;
constexpr size_t kMusicBufferBytes = size_t{1} << 20;
std::string music_path;
FILE* music = nullptr;
std::vector<char> music_buffer;
MusicReader reader{nullptr, {}, kUnknownPosition, kSharedReadBytes};

// The one track this instance encodes at a time.
TrackEncode encode;
char file_name[kTrackNameBytes];
int shown_percent = -1;
EncodedBytes encoded;

const TrackWriter& writer_of(int format) {
  return *kTrackWriters[format >= 0 && format < kOutputFormatCount ? format : 0];
}

void append_printf(const char* format, const char* argument) {
  char line[256];
  std::snprintf(line, sizeof line, format, argument);
  text += line;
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

EMSCRIPTEN_KEEPALIVE const char* gr_format_word(int format) {
  return writer_of(format).format_word;
}

EMSCRIPTEN_KEEPALIVE int gr_track_count() { return kTrackCount; }

EMSCRIPTEN_KEEPALIVE const char* gr_track_file_name(int format, int number) {
  char title[kTrackNameBytes], name[kTrackNameBytes];
  track_title(number, title);
  track_file_name(title, writer_of(format).extension, name);
  text = name;
  return text.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* gr_playlist_name() { return kPlaylistName; }

// The playlist of the first `tracks` tracks, as the console tool writes it.
EMSCRIPTEN_KEEPALIVE const char* gr_playlist(int format, int tracks) {
  std::string playlist;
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

// Opens the music file at `path` for the calls below; 0 when it cannot be opened.
EMSCRIPTEN_KEEPALIVE int gr_open_music(const char* path) {
  if (music != nullptr) std::fclose(music);
  music_path = path;
  music = std::fopen(path, "rb");
  if (music != nullptr) {
    music_buffer.resize(kMusicBufferBytes);
    std::setvbuf(music, music_buffer.data(), _IOFBF, music_buffer.size());
  }
  reader.music = music;
  reader.position = kUnknownPosition;
  return music != nullptr ? 1 : 0;
}

// The integrity test of the open file; 1 when it is the accepted one. gr_text() then holds
// what the console shows after the prompt, naming the file as `shown_path`.
EMSCRIPTEN_KEEPALIVE int gr_check_music(const char* shown_path) {
  std::vector<char> buffer(kCheckBufferBytes);
  FILE* whole = std::fopen(music_path.c_str(), "rb");
  const char* failure;
  if (whole != nullptr) {
    std::setvbuf(whole, buffer.data(), _IOFBF, buffer.size());
    failure = test_music_file(whole);
    std::fclose(whole);
  } else {
    failure = test_music_file(music);  // the stream the tracks read, as a last resort
  }
  text.clear();
  if (failure != nullptr) {
    append_printf(failure, shown_path);
    return 0;
  }
  text = kMusicCheckPassed;
  return 1;
}

EMSCRIPTEN_KEEPALIVE const char* gr_text() { return text.c_str(); }

EMSCRIPTEN_KEEPALIVE void gr_begin_track(int format, int number) {
  const TrackWriter& writer = writer_of(format);
  start_encode(encode, writer, number);
  track_file_name(encode.title, writer.extension, file_name);
  shown_percent = -1;
  text.clear();
  append_printf(kTrackAnnouncement, file_name);
}

enum StepsResult { kMore = 0, kTrackDone = 1, kTrackFailed = 2 };

// Runs the track's next steps, up to a new progress figure, its end or its error. Then
// gr_text() holds what the console shows for them and gr_encoded_bytes() their bytes.
EMSCRIPTEN_KEEPALIVE int gr_encode_steps() {
  if (encode.phase != EncodePhase::kBegin) text.clear();  // the announcement goes out first
  encoded.clear();
  for (;;) {
    const EncodeStep step = encode_step(encode, reader, encoded);
    bool new_figure = false;
    if (step.consumed_chunk) {
      const int percent = progress_percent(encode.span.length, step.remaining);
      if (percent != shown_percent) {
        char figure[16];
        std::snprintf(figure, sizeof figure, kProgressFigure, percent);
        text += figure;
        shown_percent = percent;
        new_figure = true;
      }
    }
    if (step.error != nullptr || step.last) {
      if (step.error != nullptr) {
        append_printf(step.error, file_name);
      } else {
        text += kTrackWritten;
      }
      encode.writer->release_track(encode.state);
      encode.state = nullptr;
      return step.error != nullptr ? kTrackFailed : kTrackDone;
    }
    if (new_figure) return kMore;
  }
}

EMSCRIPTEN_KEEPALIVE const unsigned char* gr_encoded_bytes() { return encoded.data(); }

EMSCRIPTEN_KEEPALIVE size_t gr_encoded_byte_count() { return encoded.size(); }

// The figure last shown for the track.
EMSCRIPTEN_KEEPALIVE int gr_percent() { return shown_percent; }

}  // extern "C"
