#include "integrity/music_check.h"

#include <cstdint>
#include <cstdlib>

#include "integrity/music_digest.h"
#include "integrity/sha1.h"

const char* test_music_file(FILE* music) {
  std::fseek(music, 0, SEEK_END);
  const long end = std::ftell(music);
  std::fseek(music, 0, SEEK_SET);
  const uint64_t length = end > 0 ? static_cast<uint64_t>(end) : 0;

  sha1_reset();
  return music_verdict(sha1_file(music, length) != 0);
}

const char* music_verdict(bool read_failed) {
  // A file that could not be read whole is not called a wrong one.
  if (read_failed) return kMusicReadFailure;
  for (int i = 0; i < 5; ++i) {
    if (sha1_state.h[i] != kExpectedMusicDigest[i]) {
      return "Failed!\nERROR: Music file is corrupted or incorrect, please reinstall "
             "Gloamreach.\n";
    }
  }
  return nullptr;
}

void check_music_file(FILE* music, const char* path) {
  std::fputs(kMusicCheckPrompt, stdout);
  std::fflush(stdout);
  const char* failure = test_music_file(music);
  if (failure != nullptr) {
    std::printf(failure, path);
    std::exit(-1);
  }
  std::fputs(kMusicCheckPassed, stdout);
}

void accepted_digest_text(char (&text)[41]) {
  for (int i = 0; i < 5; ++i) {
    std::snprintf(text + 8 * i, sizeof text - 8 * i, "%08x",
                  static_cast<unsigned>(kExpectedMusicDigest[i]));
  }
}
