// One track's encode as a sequence of steps (begin, one per chunk, end), run by
// the extraction run itself or ahead of it on worker threads. The run replays the
// steps in order: each step's progress figure, its encoded bytes, its error.
//
// So what a run prints and writes is a sequential run's, byte for byte, wherever a
// step ran: only the run's thread touches the console and the current directory, in
// track order; a step's result depends on its track alone (its own writer state,
// reads at absolute offsets under the reader's lock, lame's shared tables gated in
// mp3_writer.cpp); and a short read is the step's error at the same chunk either way.
// The cost is memory: encoded tracks wait in memory until the run reaches them.
// The end-to-end tests run the MP3 job and the fault cases on one CPU and on every CPU.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "extract/track_writer.h"

// The music file the driver opened, shared by every encode. Reads are taken in
// turn at absolute offsets, so the stream is never opened twice.
struct MusicReader {
  FILE* music;
  std::mutex lock;
  uint64_t position;  // where the stream stands; kUnknownPosition forces a seek
  size_t read_bytes;  // what an encode takes from the stream at a time
};
constexpr uint64_t kUnknownPosition = ~uint64_t{0};
// Encodes on several threads read 64 chunks at a time: one read per piece
// however their turns interleave on the stream. A run that encodes in turn
// gains nothing from large reads and reads chunk by chunk through the stream's buffer.
constexpr size_t kSharedReadBytes = 64 * kChunkBytes;
constexpr size_t kSequentialReadBytes = kChunkBytes;

struct EncodeStep {
  bool consumed_chunk;  // a chunk was read and encoded: the run shows its figure
  uint32_t remaining;   // bytes of the track still to encode after this step
  size_t byte_count;    // encoded bytes the step produced
  const char* error;    // the fatal error the step ended in, or null
  bool last;            // nothing follows this step
};

enum class EncodePhase { kBegin, kChunks, kEnd, kDone };

struct TrackEncode {
  // Touched only by whoever runs the encode.
  const TrackWriter* writer;
  TrackSpan span;
  char title[kTrackNameBytes];
  char number_text[kTrackNameBytes];
  void* state;
  EncodePhase phase;
  uint32_t remaining;
  ByteBuffer piece;  // music read ahead of the chunks
  size_t piece_at;
  size_t piece_bytes;
  bool piece_short;

  // Steps done ahead and not yet taken by the run, under `lock`.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<EncodeStep> steps;
  EncodedBytes bytes;
};

void start_encode(TrackEncode& encode, const TrackWriter& writer, int number);
// Runs the next step, appending its encoded bytes to `out`.
EncodeStep encode_step(TrackEncode& encode, MusicReader& reader, EncodedBytes& out);
// Whether the next step reads the music file, and if so where and how much: a front end that
// must have the bytes at hand before the step runs asks first.
bool encode_next_read(const TrackEncode& encode, const MusicReader& reader, uint64_t& offset,
                      size_t& count);

// Worker threads that take the tracks in order and encode each to the end.
struct EncodeAhead {
  std::vector<std::thread> threads;
  std::atomic<int> next_track{0};
  std::atomic<bool> stop{false};
};

void start_encoding_ahead(EncodeAhead& ahead, TrackEncode (&encodes)[kTrackCount],
                          MusicReader& reader, int thread_count);
// Stops the workers after their current step and waits for them.
void stop_encoding_ahead(EncodeAhead& ahead);
// Waits until the encode has steps the run has not seen, and takes them all.
void take_steps(TrackEncode& encode, std::vector<EncodeStep>& steps, EncodedBytes& bytes);

// The CPUs this process may run on.
int usable_cpu_count();
