#include "extract/extraction.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "extract/track_encode.h"

const TrackWriter* const kTrackWriters[kOutputFormatCount] = {&kWavWriter, &kOggWriter,
                                                              &kMp3Writer};

bool find_output_format(const char* word, OutputFormat* format) {
  for (int i = 0; i < kOutputFormatCount; ++i) {
    if (strcasecmp(word, kTrackWriters[i]->format_word) == 0) {
      *format = static_cast<OutputFormat>(i);
      return true;
    }
  }
  return false;
}

bool close_output_stream(FILE* stream) {
  // A failed buffered write leaves only the error indicator behind.
  const bool had_error = std::ferror(stream) != 0;
  const bool closed = std::fclose(stream) == 0;
  return closed && !had_error;
}

int progress_percent(uint32_t length, uint32_t remaining) {
  // The figure counts the chunk just read, so the last one shows 100.
  return static_cast<int>((length - remaining) * 100 / length);
}

namespace {

// The per-track figure last pushed to the console.
int shown_percent = -1;

// Only one track file is open at a time.
StreamBuffer track_buffer;

void print_progress(uint32_t length, uint32_t remaining) {
  const int percent = progress_percent(length, remaining);
  std::printf(kProgressFigure, percent);
  // A figure equal to the one on screen changes nothing there; it goes out
  // with the next new one instead of costing a write of its own.
  if (percent != shown_percent) {
    std::fflush(stdout);
    shown_percent = percent;
  }
}

}  // namespace

void use_stream_buffer(FILE* stream, StreamBuffer& buffer) {
  std::setvbuf(stream, buffer.bytes, _IOFBF, sizeof buffer.bytes);
}

namespace {

// How the run gets a track's encode steps: it runs them itself one at a time,
// or takes what the workers have done ahead of it.
struct EncodeSource {
  MusicReader* reader;
  EncodeAhead* ahead;  // null when the run encodes every track itself
};

[[noreturn]] void fail_run(const EncodeSource& source, const char* message, const char* file_name) {
  // The workers stop before the process does, so nothing runs on during exit.
  if (source.ahead != nullptr) stop_encoding_ahead(*source.ahead);
  std::printf(message, file_name);
  std::exit(-1);
}

// One step, on the console and in the file, exactly where an encode in turn would show it.
void show_step(const EncodeSource& source, const TrackWriter& writer, const EncodeStep& step,
               const unsigned char* bytes, uint32_t length, const char* file_name, FILE* out) {
  if (step.consumed_chunk) print_progress(length, step.remaining);
  if (step.byte_count > 0 && std::fwrite(bytes, 1, step.byte_count, out) != step.byte_count) {
    fail_run(source, writer.write_failed, file_name);
  }
  if (step.error != nullptr) fail_run(source, step.error, file_name);
}

// The road of one track: playlist line, file, announcement, the encode's steps
// with progress, close, "OK!  ", release. False when the file did not close cleanly.
bool write_track(const EncodeSource& source, TrackEncode& encode, FILE* playlist) {
  const TrackWriter& writer = *encode.writer;
  char file_name[kTrackNameBytes];
  track_file_name(encode.title, writer.extension, file_name);

  // Listed before the file exists, so a failed run's playlist names the track that failed.
  std::fputs(file_name, playlist);
  std::fputc('\n', playlist);

  FILE* out = std::fopen(file_name, "wb");
  if (out == nullptr) fail_run(source, "ERROR: Error opening output file %s\n", file_name);
  use_stream_buffer(out, track_buffer);
  std::printf(kTrackAnnouncement, file_name);
  std::fflush(stdout);
  shown_percent = -1;

  std::vector<EncodeStep> steps;
  EncodedBytes bytes;
  for (bool last = false; !last;) {
    if (source.ahead != nullptr) {
      take_steps(encode, steps, bytes);
    } else {
      bytes.clear();
      steps.assign(1, encode_step(encode, *source.reader, bytes));
    }
    size_t at = 0;
    for (const EncodeStep& step : steps) {
      show_step(source, writer, step, bytes.data() + at, encode.span.length, file_name, out);
      at += step.byte_count;
      last = step.last;
    }
  }

  const bool closed = close_output_stream(out);
  if (!closed) std::printf("\nERROR: Error closing output file %s\n", file_name);
  std::fputs(kTrackWritten, stdout);
  writer.release_track(encode.state);
  encode.state = nullptr;
  return closed;
}

}  // namespace

ExtractionResult run_extraction(FILE* music, OutputFormat format) {
  const TrackWriter& writer = *kTrackWriters[static_cast<int>(format)];
  ExtractionResult result{false};

  FILE* playlist = std::fopen(kPlaylistName, "wb");
  if (playlist == nullptr) {
    std::puts("ERROR: Error creating playlist file.");
    std::exit(-1);
  }

  TrackEncode encodes[kTrackCount];
  for (int number = 1; number <= kTrackCount; ++number) {
    start_encode(encodes[number - 1], writer, number);
  }
  // With one CPU, or a format that is only copied, the run encodes each track
  // itself in turn and starts no thread.
  const int workers = writer.encodes_ahead ? std::min(usable_cpu_count(), kTrackCount) : 1;
  MusicReader reader{
      music, {}, kUnknownPosition, workers > 1 ? kSharedReadBytes : kSequentialReadBytes};
  EncodeAhead ahead;
  EncodeSource source{&reader, nullptr};
  if (workers > 1) {
    start_encoding_ahead(ahead, encodes, reader, workers);
    source.ahead = &ahead;
  }

  for (TrackEncode& encode : encodes) {
    if (!write_track(source, encode, playlist)) result.close_failed = true;
  }
  if (source.ahead != nullptr) stop_encoding_ahead(ahead);

  std::fputs(kPlaylistWritten, stdout);
  if (!close_output_stream(playlist)) {
    std::fputs("ERROR: Error closing playlist file.", stdout);
    result.close_failed = true;
  }
  return result;
}
