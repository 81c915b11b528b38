// What an output format supplies to the extraction run: one const record per format.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "extract/track_table.h"

enum class OutputFormat { kWav, kOgg, kMp3 };
constexpr int kOutputFormatCount = 3;

// Byte buffers that start on a 64-byte line. Chunks are copied from one buffer
// into another, and two heap blocks of a size that is a multiple of 4 KiB, one
// after the other, lie 16 bytes past a multiple of 4 KiB apart: a distance at
// which the copy stalls on every store on some CPUs (4K aliasing), costing the
// WAV job about a fifth of its time. Line-aligned buffers are never that close.
template <typename T>
struct LineAligned {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  LineAligned() = default;
  template <typename U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlignment); }
};
template <typename T, typename U>
bool operator==(const LineAligned<T>&, const LineAligned<U>&) {
  return true;
}
template <typename T, typename U>
bool operator!=(const LineAligned<T>&, const LineAligned<U>&) {
  return false;
}
using ByteBuffer = std::vector<unsigned char, LineAligned<unsigned char>>;

// A writer's output for one step of a track. The run writes it to the track file
// in order, so an encode can run ahead of the file on another core.
using EncodedBytes = ByteBuffer;

// The operations never print or exit: each returns null, or the message of the
// fatal error that stops the run, which the run prints when it reaches that
// point of the track. Messages are printf formats whose one %s, if any, is the
// track's file name. The per-track state lives from begin_track to release_track
// and belongs to that track alone, so several tracks can be encoded at once.
struct TrackWriter {
  const char* format_word;  // matched without regard to case
  const char* extension;
  // The file's media type, for whoever serves or plays the file.
  const char* media_type;
  // Whether encoding costs so much more than writing the file that tracks are
  // worth encoding ahead on other cores.
  bool encodes_ahead;
  // Shown when the track file takes fewer bytes than it was given.
  const char* write_failed;
  const char* (*begin_track)(const TrackSpan& span, const char* title,
                             const char* track_number_text, void** state, EncodedBytes& out);
  // byte_count is a whole number of frames, at most kChunkBytes.
  const char* (*write_chunk)(void* state, const unsigned char* bytes, size_t byte_count,
                             EncodedBytes& out);
  const char* (*end_track)(void* state, EncodedBytes& out);
  // Runs after the track file is closed; also frees the state of a track whose
  // encode stopped early.
  void (*release_track)(void* state);
};

extern const TrackWriter kWavWriter;
extern const TrackWriter kOggWriter;
extern const TrackWriter kMp3Writer;

// Indexed by OutputFormat.
extern const TrackWriter* const kTrackWriters[kOutputFormatCount];

// False when the word names no format.
bool find_output_format(const char* word, OutputFormat* format);

inline void append_bytes(EncodedBytes& out, const void* bytes, size_t count) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  out.insert(out.end(), from, from + count);
}
