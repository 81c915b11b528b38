#include "integrity/sha1.h"

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex_digest() {
  char text[41];
  for (int i = 0; i < 5; ++i) std::snprintf(text + 8 * i, 9, "%08x", sha1_state.h[i]);
  return text;
}

std::string digest_of(const std::string& message) {
  sha1_reset();
  const size_t whole = message.size() / 64;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  for (size_t i = 0; i < whole; ++i) sha1_block(bytes + 64 * i);
  sha1_finish(bytes + 64 * whole, message.size() % 64, uint64_t{message.size()} * 8);
  return hex_digest();
}

std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i * 7 + 3) ^ (i >> 8)) & 255);
  return s;
}

FILE* stream_of(const std::string& bytes) {
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

void* no_memory(size_t, size_t) { return nullptr; }

struct Engine {
  const char* name;
  Sha1BlocksFn fn;
};

void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

std::vector<Engine> engines() {
  std::vector<Engine> list = {{"portable", sha1_blocks_portable}};
  if (sha1_blocks_accelerated() != nullptr) list.push_back({"sha-ni", sha1_blocks_accelerated()});
  return list;
}

// Digests from an independent implementation, for patterned() messages whose
// lengths sit on the padding and work-buffer boundaries.
struct LengthCase {
  size_t length;
  const char* digest;
};
const LengthCase kLengthCases[] = {
    {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {1, "9842926af7ca0a8cca12604f945414f07b01e13d"},
    {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},  // 0x80 and count fit one block
    {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},  // needs a second block
    {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
    {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},  // padding in a block of its own
    {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
    {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
    {120, "82134b02fb3f702491be9bed581eeab59334acb2"},
    {127, "34d5e582029e9b9b85b2febe31da3db7cdabaaea"},
    {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
    {1280000, "219183b5a9d33f67c974dd5e2dde203171bf0a33"},  // exactly one work buffer
    {1280064, "17d0a80e0e68d65d846a12fdab63f0ce8bff5af0"},
    {1280000 + 64 * 3, "f7b1e85f27e0389572ea65385ad6462e4282c3ce"},
    {2 * 1280000 + 64 * 5, "d7c58df8452e92a53584590de48ddba2d7cdd6bb"},
    {3 * 1280000 + 77, "ed00cf0f60ae38080524ea14f61b0280c321f85a"},  // pieces plus a tail
};

class Sha1Engines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { sha1_set_engine(GetParam().fn); }
  void TearDown() override {
    sha1_set_engine(nullptr);
    sha1_set_allocator(nullptr);
  }
};

TEST_P(Sha1Engines, Fips180Vectors) {
  EXPECT_EQ(digest_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(digest_of(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_P(Sha1Engines, BlockAndFinishAtEveryBoundary) {
  for (const LengthCase& c : kLengthCases) {
    EXPECT_EQ(digest_of(patterned(c.length)), c.digest) << "length " << c.length;
  }
}

TEST_P(Sha1Engines, FileWithWorkBufferAndWithoutGiveTheSameDigests) {
  for (const LengthCase& c : kLengthCases) {
    for (bool fallback : {false, true}) {
      sha1_set_allocator(fallback ? no_memory : nullptr);
      FILE* f = stream_of(patterned(c.length));
      ASSERT_EQ(sha1_file(f, c.length), 0);
      EXPECT_EQ(hex_digest(), c.digest) << "length " << c.length << " fallback " << fallback;
      std::fclose(f);
    }
  }
}

TEST_P(Sha1Engines, DigestStartsAtTheStreamPosition) {
  FILE* f = stream_of("xyz" + patterned(1280064));
  std::fseek(f, 3, SEEK_SET);
  ASSERT_EQ(sha1_file(f, 1280064), 0);
  EXPECT_EQ(hex_digest(), "17d0a80e0e68d65d846a12fdab63f0ce8bff5af0");
  std::fclose(f);
}

TEST_P(Sha1Engines, ShortReadReturnsMinusOne) {
  // Missing bytes in a full work-buffer piece, in the final piece, and in the tail.
  const struct {
    size_t actual;
    uint64_t claimed;
  } cases[] = {{1280000 - 1, 1280000},
               {1280000 + 100, 1280000 + 101},
               {10, 11},
               {0, 64},
               {2 * 1280000, 3 * 1280000}};
  for (const auto& c : cases) {
    for (bool fallback : {false, true}) {
      sha1_set_allocator(fallback ? no_memory : nullptr);
      FILE* f = stream_of(patterned(c.actual));
      EXPECT_EQ(sha1_file(f, c.claimed), -1) << c.actual << " of " << c.claimed;
      std::fclose(f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, Sha1Engines, ::testing::ValuesIn(engines()),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return std::string(info.param.name) == "portable" ? "portable"
                                                                             : "sha_ni";
                         });

// A sparse file of 512 MiB and 100 bytes with a few bytes set here and there:
// from 512 MiB on, the message's bit count no longer fits 32 bits.
struct LargeFile {
  LargeFile() {
    path = ::testing::TempDir() + "sha1_large_XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0) return;
    const off_t size = (off_t{1} << 29) + 100;
    bool ok = ftruncate(fd, size) == 0;
    const off_t marks[] = {0, 1280000 * 3 + 17, (off_t{1} << 29) - 1, (off_t{1} << 29) + 40,
                           size - 1};
    for (off_t at : marks) {
      const unsigned char mark = static_cast<unsigned char>(at * 31 + 1);
      ok = ok && pwrite(fd, &mark, 1, at) == 1;
    }
    if (close(fd) == 0 && ok) length = static_cast<uint64_t>(size);
  }
  ~LargeFile() { std::remove(path.c_str()); }
  std::string path;
  uint64_t length = 0;  // 0 until the file is made
};

std::string sha1sum_of(const std::string& path) {
  FILE* pipe = popen(("sha1sum '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return "";
  char digest[41] = {};
  const size_t n = std::fread(digest, 1, 40, pipe);
  pclose(pipe);
  return std::string(digest, n);
}

TEST(Sha1File, LengthsFrom512MiBOnAgreeWithSha1sum) {
  const LargeFile file;
  ASSERT_NE(file.length, 0u) << "cannot make " << file.path;
  const std::string expected = sha1sum_of(file.path);
  ASSERT_EQ(expected.size(), 40u) << "sha1sum gave no digest";
  for (bool fallback : {false, true}) {
    sha1_set_allocator(fallback ? no_memory : nullptr);
    FILE* f = std::fopen(file.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sha1_file(f, file.length), 0);
    std::fclose(f);
    EXPECT_EQ(hex_digest(), expected) << "fallback " << fallback;
  }
  sha1_set_allocator(nullptr);
}

// What the CPU itself says, read here without the engine's own test: SHA
// (leaf 7, EBX bit 29) plus SSSE3 and SSE4.1 (leaf 1, ECX bits 9 and 19),
// which the accelerated engine also uses.
bool cpu_reports_sha_ssse3_sse41() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned max_leaf, b, c, d;
  __cpuid(0, max_leaf, b, c, d);
  if (max_leaf < 7) return false;
  unsigned a;
  __cpuid(1, a, b, c, d);
  const bool ssse3 = (c >> 9) & 1;
  const bool sse41 = (c >> 19) & 1;
  __cpuid_count(7, 0, a, b, c, d);
  return ssse3 && sse41 && ((b >> 29) & 1);
#else
  return false;
#endif
}

// Each test runs in a process of its own, so the engine here is the one picked at start-up.
TEST(Sha1Accelerated, InUseExactlyWhenTheCpuHasShaInstructions) {
  if (cpu_reports_sha_ssse3_sse41()) {
    ASSERT_NE(sha1_blocks_accelerated(), nullptr) << "the CPU has SHA, SSSE3 and SSE4.1";
    EXPECT_EQ(sha1_engine(), sha1_blocks_accelerated());
  } else {
    EXPECT_EQ(sha1_blocks_accelerated(), nullptr) << "the CPU lacks SHA, SSSE3 or SSE4.1";
    EXPECT_EQ(sha1_engine(), &sha1_blocks_portable);
  }
}

TEST(Sha1Accelerated, MatchesPortableOnManyBlocksFromManyStates) {
  const Sha1BlocksFn fast = sha1_blocks_accelerated();
  if (fast == nullptr) GTEST_SKIP() << "this CPU has no SHA instructions";
  const std::string data = patterned(64 * 1000);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t count : {size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
    uint32_t a[5] = {1, 0xFFFFFFFFu, 0x80000000u, 12345, 0xDEADBEEFu};
    uint32_t b[5];
    std::memcpy(b, a, sizeof a);
    sha1_blocks_portable(a, bytes, count);
    fast(b, bytes, count);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << count << " blocks";
  }
}

}  // namespace
