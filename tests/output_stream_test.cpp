#include <gtest/gtest.h>

#include <cstdio>

#include "extract/extraction.h"

namespace {

TEST(CloseOutputStream, CleanStreamCloses) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("fine", f);
  EXPECT_TRUE(close_output_stream(f));
}

TEST(CloseOutputStream, PendingErrorCountsAsFailedClose) {
  // Reading a write-only stream sets its error indicator, as a failed buffered write would.
  FILE* write_only = std::fopen("/dev/null", "w");
  ASSERT_NE(write_only, nullptr);
  std::fgetc(write_only);
  ASSERT_TRUE(std::ferror(write_only));
  EXPECT_FALSE(close_output_stream(write_only));
}

TEST(CloseOutputStream, FlushThatFailsAtCloseCountsAsFailed) {
  FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  std::fputs("does not fit", full);  // buffered: the failure shows at close
  EXPECT_FALSE(std::ferror(full));
  EXPECT_FALSE(close_output_stream(full));
}

}  // namespace
