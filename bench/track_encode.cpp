// Tracks encoded one after another by the console tool's own writer records and steps, read
// as the web page's module reads them (1 MiB stream buffer, 64-chunk pieces), bytes dropped:
// the native yardstick for one page worker's encode of the same tracks.
//
//   bench_track_encode FORMAT MUSIC_DAT TRACK...
// Prints one line per track: its number, the wall seconds of its encode and its bytes.
#include "extract/track_encode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "extract/track_writer.h"

int main(int argc, char** argv) {
  OutputFormat format;
  if (argc < 4 || !find_output_format(argv[1], &format)) {
    std::fprintf(stderr, "usage: bench_track_encode wav|ogg|mp3 MUSIC_DAT TRACK...\n");
    return 2;
  }
  FILE* music = std::fopen(argv[2], "rb");
  if (music == nullptr) return 1;
  std::vector<char> buffer(size_t{1} << 20);
  std::setvbuf(music, buffer.data(), _IOFBF, buffer.size());
  MusicReader reader{music, {}, kUnknownPosition, kSharedReadBytes};
  const TrackWriter& writer = *kTrackWriters[static_cast<int>(format)];
  EncodedBytes out;
  for (int arg = 3; arg < argc; ++arg) {
    const int number = std::atoi(argv[arg]);
    if (number < 1 || number > kTrackCount) return 2;
    TrackEncode encode;
    const auto started = std::chrono::steady_clock::now();
    start_encode(encode, writer, number);
    size_t bytes = 0;
    for (;;) {
      out.clear();
      const EncodeStep step = encode_step(encode, reader, out);
      bytes += out.size();
      if (step.error != nullptr) return 1;
      if (step.last) break;
    }
    writer.release_track(encode.state);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%d %.4f %zu\n", number, took.count(), bytes);
    std::fflush(stdout);
  }
  return 0;
}
