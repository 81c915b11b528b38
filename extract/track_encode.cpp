/*
 * Cuts a track's encode into steps: one to begin, one per chunk of music, one to end. start_encode
 * sets a track up; encode_step then moves it on by one step, reading the music file in larger
 * pieces and appending encoded bytes to the caller's buffer. A caller may run the steps itself, or
 * let worker threads run them and collect the results in order with take_steps. Workers share the
 * music file behind the reader's lock, while each track has its own lock for finished steps.
 */
#include "extract/track_encode.h"

#include <algorithm>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace {

constexpr const char* kReadFailed = "\nERROR: I/O Error reading music.dat\n";

// The lock covers seek and read together, since threads share the file position. Remembering it
// saves a seek when reads follow on; after a short read it is unknown, so the next call seeks.
size_t read_music(MusicReader& reader, uint32_t offset, unsigned char* into, size_t count) {
  std::lock_guard<std::mutex> hold(reader.lock);
  // The result of the seek is not examined: a failed one shows as a short read.
  if (reader.position != offset) std::fseek(reader.music, static_cast<long>(offset), SEEK_SET);
  const size_t got = std::fread(into, 1, count, reader.music);
  reader.position = got == count ? uint64_t{offset} + got : kUnknownPosition;
  return got;
}

// The size of the next chunk: a remainder of exactly one chunk is one chunk.
size_t next_chunk_bytes(const TrackEncode& encode) {
  return std::min<size_t>(encode.remaining, kChunkBytes);
}

// Whether taking n bytes reads the music file, and the read's size.
bool needs_read(const TrackEncode& encode, const MusicReader& reader, size_t n, size_t& want) {
  want = std::min<size_t>(reader.read_bytes, encode.remaining);
  return encode.piece_at + n > encode.piece_bytes && !encode.piece_short;
}

// The next n bytes of the track, or null when the music file ends first.
const unsigned char* next_chunk(TrackEncode& encode, MusicReader& reader, size_t n) {
  // After a short read, chunks that arrived whole still go out: if 5000 of 10000 bytes came, the
  // first 4096 are returned and the next call gives null. A returned pointer holds only until the
  // next refill or the track's end.
  if (encode.piece_at + n > encode.piece_bytes) {
    size_t want = 0;
    if (!needs_read(encode, reader, n, want)) return nullptr;
    encode.piece.resize(reader.read_bytes);
    // remaining still counts the chunk asked for, so end minus remaining is where that chunk
    // starts.
    encode.piece_bytes =
        read_music(reader, encode.span.end - encode.remaining, encode.piece.data(), want);
    encode.piece_at = 0;
    encode.piece_short = encode.piece_bytes < want;
    if (n > encode.piece_bytes) return nullptr;
  }
  const unsigned char* chunk = encode.piece.data() + encode.piece_at;
  encode.piece_at += n;
  return chunk;
}

void name_thread(int track_number) {
#if defined(__linux__)
  // Shows in top -H and in debuggers which track a worker is on.
  char name[32];
  std::snprintf(name, sizeof name, "encode track %d", track_number);
  name[15] = '\0';  // the kernel keeps 15 characters
  pthread_setname_np(pthread_self(), name);
#else
  (void)track_number;
#endif
}

void encode_ahead(EncodeAhead& ahead, TrackEncode (&encodes)[kTrackCount], MusicReader& reader) {
  EncodedBytes scratch;
  for (int at = ahead.next_track++; at < kTrackCount; at = ahead.next_track++) {
    TrackEncode& encode = encodes[at];
    name_thread(at + 1);
    for (bool last = false; !last;) {
      if (ahead.stop) return;
      scratch.clear();
      const EncodeStep step = encode_step(encode, reader, scratch);
      last = step.last;
      {
        // Step and bytes go in under one lock, because the taker splits the bytes by the steps'
        // byte counts.
        std::lock_guard<std::mutex> hold(encode.lock);
        encode.steps.push_back(step);
        encode.bytes.insert(encode.bytes.end(), scratch.begin(), scratch.end());
      }
      encode.changed.notify_one();
    }
  }
}

}  // namespace

void start_encode(TrackEncode& encode, const TrackWriter& writer, int number) {
  encode.writer = &writer;
  encode.span = track_span(number);
  track_title(number, encode.title);
  track_number_text(number, encode.number_text);
  encode.state = nullptr;
  encode.phase = EncodePhase::kBegin;
  encode.remaining = encode.span.length;
  encode.piece_at = 0;
  encode.piece_bytes = 0;
  encode.piece_short = false;
}

EncodeStep encode_step(TrackEncode& encode, MusicReader& reader, EncodedBytes& out) {
  const TrackWriter& writer = *encode.writer;
  const size_t before = out.size();
  EncodeStep step{false, encode.remaining, 0, nullptr, false};
  switch (encode.phase) {
    case EncodePhase::kBegin:
      step.error =
          writer.begin_track(encode.span, encode.title, encode.number_text, &encode.state, out);
      // An empty track goes straight to its end. After an error, kDone replaces this phase below.
      encode.phase = encode.remaining > 0 ? EncodePhase::kChunks : EncodePhase::kEnd;
      break;
    case EncodePhase::kChunks: {
      const size_t n = next_chunk_bytes(encode);
      const unsigned char* chunk = next_chunk(encode, reader, n);
      if (chunk == nullptr) {
        step.error = kReadFailed;
        break;
      }
      encode.remaining -= static_cast<uint32_t>(n);
      step.consumed_chunk = true;
      step.remaining = encode.remaining;
      step.error = writer.write_chunk(encode.state, chunk, n, out);
      if (encode.remaining == 0) encode.phase = EncodePhase::kEnd;
      break;
    }
    case EncodePhase::kEnd:
    case EncodePhase::kDone:
      step.error = writer.end_track(encode.state, out);
      step.last = true;
      break;
  }
  if (step.error != nullptr || step.last) {
    step.last = true;
    encode.phase = EncodePhase::kDone;
    // Swapping with an empty buffer frees the piece's memory, which clear() would keep.
    ByteBuffer().swap(encode.piece);
  }
  step.byte_count = out.size() - before;
  return step;
}

// Foretells the read of the next encode_step without doing it. offset is set only on true, while
// count may change on false too.
bool encode_next_read(const TrackEncode& encode, const MusicReader& reader, uint64_t& offset,
                      size_t& count) {
  if (encode.phase != EncodePhase::kChunks) return false;
  if (!needs_read(encode, reader, next_chunk_bytes(encode), count)) return false;
  offset = encode.span.end - encode.remaining;
  return true;
}

void start_encoding_ahead(EncodeAhead& ahead, TrackEncode (&encodes)[kTrackCount],
                          MusicReader& reader, int thread_count) {
  for (int i = 0; i < thread_count; ++i) {
    ahead.threads.emplace_back(encode_ahead, std::ref(ahead), std::ref(encodes), std::ref(reader));
  }
}

void stop_encoding_ahead(EncodeAhead& ahead) {
  // Workers look at stop between steps, so join waits for the step in hand. A track cut short
  // never gets its last step, so take_steps must not be left waiting for it.
  ahead.stop = true;
  for (std::thread& thread : ahead.threads) thread.join();
  ahead.threads.clear();
}

void take_steps(TrackEncode& encode, std::vector<EncodeStep>& steps, EncodedBytes& bytes) {
  steps.clear();
  bytes.clear();
  std::unique_lock<std::mutex> hold(encode.lock);
  encode.changed.wait(hold, [&] { return !encode.steps.empty(); });
  // The swaps hand over everything queued and leave the worker empty vectors, so the lock is held
  // only briefly.
  steps.swap(encode.steps);
  bytes.swap(encode.bytes);
}
