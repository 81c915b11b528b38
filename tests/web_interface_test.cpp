// The page's C interface (web/gr_music_web.cpp) built natively: its integrity test fed in
// pieces of every shape a caller may choose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "integrity/sha1.h"

extern "C" {
void gr_check_begin(double length);
unsigned char* gr_check_input();
size_t gr_check_input_bytes();
void gr_check_update(size_t count);
int gr_check_finish(int read_failed, const char* shown_path);
const char* gr_computed_digest();
const char* gr_text();
}

namespace {

constexpr size_t kFileBytes = 1000003;

// Bytes that differ from one position to the next, so that a byte digested twice or skipped
// changes the digest.
std::vector<unsigned char> file_bytes() {
  std::vector<unsigned char> bytes(kFileBytes);
  uint32_t x = 2463534242u;
  for (auto& byte : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    byte = static_cast<unsigned char>(x);
  }
  return bytes;
}

std::string hex(const Sha1State& state) {
  char text[41];
  for (int i = 0; i < 5; ++i)
    std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned>(state.h[i]));
  return text;
}

// The digest of the whole buffer at once, through the engine's own whole-buffer path.
std::string whole_digest(const std::vector<unsigned char>& bytes) {
  const size_t blocks = bytes.size() / kSha1BlockBytes;
  sha1_reset();
  sha1_blocks(bytes.data(), blocks);
  sha1_finish(bytes.data() + blocks * kSha1BlockBytes, bytes.size() % kSha1BlockBytes,
              uint64_t{bytes.size()} * 8);
  return hex(sha1_state);
}

// Feeds the bytes in pieces of the given sizes, cycling through them.
std::string digest_in_pieces(const std::vector<unsigned char>& bytes,
                             const std::vector<size_t>& sizes) {
  gr_check_begin(static_cast<double>(bytes.size()));
  size_t fed = 0;
  for (size_t i = 0; fed < bytes.size(); ++i) {
    size_t count = std::min(sizes[i % sizes.size()], bytes.size() - fed);
    count = std::min(count, gr_check_input_bytes());
    std::memcpy(gr_check_input(), bytes.data() + fed, count);
    gr_check_update(count);
    fed += count;
  }
  gr_check_finish(0, "music.dat");
  return gr_computed_digest();
}

TEST(WebCheckInterface, AnyPieceSizesGiveTheFileDigest) {
  const std::vector<unsigned char> bytes = file_bytes();
  const std::string expected = whole_digest(bytes);
  const std::vector<std::vector<size_t>> cases = {
      {gr_check_input_bytes()},
      {64},
      {1},
      {63},
      {65},
      {100},
      {127, 1},
      {3, 61, 64, 200},
      {4096 + 7},
      {gr_check_input_bytes() - 1},
      {0, 5},
  };
  for (const auto& sizes : cases) {
    std::string shape;
    for (size_t size : sizes) shape += std::to_string(size) + " ";
    EXPECT_EQ(digest_in_pieces(bytes, sizes), expected) << "pieces of " << shape;
  }
}

TEST(WebCheckInterface, AReadFailureIsTheReadErrorNotADigest) {
  gr_check_begin(kFileBytes);
  std::memset(gr_check_input(), 'a', 100);
  gr_check_update(100);
  EXPECT_EQ(gr_check_finish(1, "music.dat"), 0);
  EXPECT_STREQ(gr_text(), "Failed!\nERROR: Error reading music.dat\n");
}

}  // namespace
