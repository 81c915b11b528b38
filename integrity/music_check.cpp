#include "integrity/music_check.h"

#include <cstdint>
#include <cstdlib>

#include "integrity/music_digest.h"
#include "integrity/sha1.h"

void check_music_file(FILE* music, const char* path) {
  std::fputs("Testing the integrity of the music file ... ", stdout);
  std::fflush(stdout);

  std::fseek(music, 0, SEEK_END);
  const long end = std::ftell(music);
  std::fseek(music, 0, SEEK_SET);
  const uint64_t length = end > 0 ? static_cast<uint64_t>(end) : 0;

  sha1_reset();
  if (sha1_file(music, length) != 0) {
    std::printf("Failed!\nERROR: Error reading %s\n", path);
    std::exit(-1);
  }
  for (int i = 0; i < 5; ++i) {
    if (sha1_state.h[i] != kExpectedMusicDigest[i]) {
      std::puts("Failed!");
      std::puts("ERROR: Music file is corrupted or incorrect, please reinstall Gloamreach.");
      std::exit(-1);
    }
  }
  std::puts("OK!  ");
}
