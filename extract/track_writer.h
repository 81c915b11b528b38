// What an output format supplies to the extraction run: one const record per format.
#pragma once

#include <cstddef>
#include <cstdio>

#include "extract/track_table.h"

enum class OutputFormat { kWav, kOgg, kMp3 };
constexpr int kOutputFormatCount = 3;

// Each operation either succeeds or prints its message and ends the process with -1.
// A writer's per-track state lives from begin_track to release_track.
struct TrackWriter {
  const char* format_word;  // matched without regard to case
  const char* extension;
  void (*begin_track)(const TrackSpan& span, const char* title, const char* track_number_text,
                      FILE* out);
  // byte_count is a whole number of frames, at most kChunkBytes.
  void (*write_chunk)(const unsigned char* bytes, size_t byte_count, FILE* out);
  void (*end_track)(FILE* out);
  // Runs after the track file is closed.
  void (*release_track)();
};

extern const TrackWriter kWavWriter;
extern const TrackWriter kOggWriter;
extern const TrackWriter kMp3Writer;

// Indexed by OutputFormat.
extern const TrackWriter* const kTrackWriters[kOutputFormatCount];

// False when the word names no format.
bool find_output_format(const char* word, OutputFormat* format);
