/*
 * Runs the music file check in death-test child processes, since a refusal ends the process with
 * status 255, and compares both the exit status and the exact console text. One test feeds it a
 * stream whose reads fail partway; the others replace the SHA-1 engine so that the digest is
 * chosen by the test. Each child sends its standard output to a file named by the parent, which
 * reads it back once the child has ended.
 */
#include "integrity/music_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "integrity/music_digest.h"
#include "integrity/sha1.h"

namespace {

// A stream that claims 5 MB at its end but delivers only 3 MB: a read error
// partway through the file.
struct FailingSource {
  long position;
};
constexpr long kClaimedBytes = 5000000;
constexpr long kReadableBytes = 3000000;

ssize_t failing_read(void* cookie, char* buffer, size_t size) {
  auto* source = static_cast<FailingSource*>(cookie);
  if (source->position >= kReadableBytes) return -1;
  // The last good read is cut short at the limit: 4096 bytes asked for at 2998272 give 1728, and
  // the next read fails.
  const long n = std::min<long>(static_cast<long>(size), kReadableBytes - source->position);
  std::memset(buffer, 'm', static_cast<size_t>(n));
  source->position += n;
  return n;
}

int failing_seek(void* cookie, off64_t* offset, int whence) {
  auto* source = static_cast<FailingSource*>(cookie);
  // Seeking to the end lands on 5000000, past what can be read, so a size measured that way looks
  // plausible.
  const long base = whence == SEEK_END ? kClaimedBytes : whence == SEEK_CUR ? source->position : 0;
  source->position = base + static_cast<long>(*offset);
  *offset = source->position;
  return 0;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void check_failing_stream(const std::string& out_path) {
  // EXPECT_EXIT matches only standard error, so standard output has to go to a file to be
  // compared.
  if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) std::abort();
  static FailingSource source{0};
  cookie_io_functions_t io = {failing_read, nullptr, failing_seek, nullptr};
  FILE* music = fopencookie(&source, "rb", io);
  check_music_file(music, "Data/music.dat");
}

TEST(CheckMusicFile, ReadErrorMidFileIsNotReportedAsAWrongFile) {
  const std::string out_path = ::testing::TempDir() + "check_music_file_out.txt";
  EXPECT_EXIT(check_failing_stream(out_path), ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(read_all(out_path),
            "Testing the integrity of the music file ... Failed!\n"
            "ERROR: Error reading Data/music.dat\n");
  std::remove(out_path.c_str());
}

// An engine that, whatever it is fed, leaves the expected digest with at most
// one bit of one word changed, so the comparison alone decides.
int word_to_change = -1;

void engine_near_expected(uint32_t h[5], const unsigned char*, size_t) {
  // With word_to_change at -1 no index matches and the digest is exactly the expected one.
  for (int i = 0; i < 5; ++i) h[i] = kExpectedMusicDigest[i] ^ (i == word_to_change ? 1u : 0u);
}

void check_and_exit(const std::string& out_path) {
  if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) std::abort();
  FILE* music = std::tmpfile();
  std::fputs("any bytes", music);
  sha1_set_engine(engine_near_expected);
  check_music_file(music, "music.dat");
  // _Exit does not flush stdio buffers, so without this the success line could be lost. Status 0
  // is reached only if the check returned.
  std::fflush(stdout);
  std::_Exit(0);
}

struct GateCase {
  const char* name;
  int changed_word;  // -1: none
  int status;
  const char* out;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

const char kRefused[] =
    "Testing the integrity of the music file ... Failed!\n"
    "ERROR: Music file is corrupted or incorrect, please reinstall Gloamreach.\n";
const GateCase kGateCases[] = {
    {"Unchanged", -1, 0, "Testing the integrity of the music file ... OK!  \n"},
    {"H0", 0, 255, kRefused},
    {"H1", 1, 255, kRefused},
    {"H2", 2, 255, kRefused},
    {"H3", 3, 255, kRefused},
    {"H4", 4, 255, kRefused},
};

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, AcceptsOnlyADigestEqualInAllFiveWords) {
  const GateCase& c = GetParam();
  const std::string out_path =
      ::testing::TempDir() + "gate_" + c.name + "_" + std::to_string(getpid()) + ".txt";
  // Must be set before EXPECT_EXIT, because the child takes its value from the parent.
  word_to_change = c.changed_word;
  EXPECT_EXIT(check_and_exit(out_path), ::testing::ExitedWithCode(c.status), "");
  EXPECT_EQ(read_all(out_path), c.out);
  std::remove(out_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(, Gate, ::testing::ValuesIn(kGateCases),
                         [](const ::testing::TestParamInfo<GateCase>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // alphanumeric.
                           return std::string(info.param.name);
                         });

}  // namespace
