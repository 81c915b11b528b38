#include "integrity/music_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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
  const long n = std::min<long>(static_cast<long>(size), kReadableBytes - source->position);
  std::memset(buffer, 'm', static_cast<size_t>(n));
  source->position += n;
  return n;
}

int failing_seek(void* cookie, off64_t* offset, int whence) {
  auto* source = static_cast<FailingSource*>(cookie);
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

}  // namespace
