// Main of the end-to-end tests. In a build for another music.dat the tests that
// need the tool to accept the reference file skip themselves; the run then ends
// with E2E_SKIP_STATUS, so that ctest counts it as skipped rather than passed.
#include <gtest/gtest.h>

#include <cstdio>

#include "tool_runner.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
  if (result != 0 || skipped == 0 || tool_accepts_reference_music()) return result;
  std::printf("%d tests skipped: the tool was built for another music.dat (GR_MUSIC_SHA1)\n",
              skipped);
  return E2E_SKIP_STATUS;
}
