#include "extract/extraction.h"

#include <strings.h>

#include <cstdlib>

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

namespace {

// The per-track figure last pushed to the console.
int shown_percent = -1;

// Only one track file is open at a time.
StreamBuffer track_buffer;

void print_progress(uint32_t length, uint32_t remaining) {
  // The figure counts the chunk just read, so the last one shows 100.
  const int percent = static_cast<int>((length - remaining) * 100 / length);
  std::printf("%3d %%\b\b\b\b\b", percent);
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

ExtractionResult run_extraction(FILE* music, OutputFormat format) {
  const TrackWriter& writer = *kTrackWriters[static_cast<int>(format)];
  ExtractionResult result{false};

  FILE* playlist = std::fopen(kPlaylistName, "wb");
  if (playlist == nullptr) {
    std::puts("ERROR: Error creating playlist file.");
    std::exit(-1);
  }

  unsigned char chunk[kChunkBytes];
  for (int number = 1; number <= kTrackCount; ++number) {
    const TrackSpan span = track_span(number);
    char title[kTrackNameBytes];
    char number_text[kTrackNameBytes];
    char file_name[kTrackNameBytes];
    track_title(number, title);
    track_number_text(number, number_text);
    track_file_name(title, writer.extension, file_name);

    // Listed before the file exists, so a failed run's playlist names the track that failed.
    std::fputs(file_name, playlist);
    std::fputc('\n', playlist);

    FILE* out = std::fopen(file_name, "wb");
    if (out == nullptr) {
      std::printf("ERROR: Error opening output file %s\n", file_name);
      std::exit(-1);
    }
    use_stream_buffer(out, track_buffer);
    std::fseek(music, static_cast<long>(span.begin), SEEK_SET);
    std::printf("Writting file : \"%s\" ... ", file_name);
    std::fflush(stdout);
    shown_percent = -1;

    writer.begin_track(span, title, number_text, out);
    uint32_t remaining = span.length;
    while (remaining > 0) {
      const size_t n = remaining > kChunkBytes ? kChunkBytes : remaining;
      if (std::fread(chunk, 1, n, music) != n) {
        std::puts("\nERROR: I/O Error reading music.dat");
        std::exit(-1);
      }
      remaining -= static_cast<uint32_t>(n);
      print_progress(span.length, remaining);
      writer.write_chunk(chunk, n, out);
    }
    writer.end_track(out);

    if (!close_output_stream(out)) {
      std::printf("\nERROR: Error closing output file %s\n", file_name);
      result.close_failed = true;
    }
    std::puts("OK!  ");
    writer.release_track();
  }

  std::puts("Writting M3U playlist ... OK!");
  if (!close_output_stream(playlist)) {
    std::fputs("ERROR: Error closing playlist file.", stdout);
    result.close_failed = true;
  }
  return result;
}
