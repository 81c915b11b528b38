// Failures of the libraries and of the platform that no input can provoke,
// forced one at a time by preloading a shim that makes one call fail.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tool_runner.h"

namespace {

const std::string kReference = REFERENCE_MUSIC;

struct FaultCase {
  const char* fault;
  const char* format;
  std::string (*out)();
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

std::string announced(const std::string& extension) {
  return transcript_through(0, extension) + "Writting file : \"Track 1" + extension + "\" ... ";
}

// Track 1's progress up to and including its last figure, without "OK!  ".
std::string all_figures_of_track_1(const std::string& extension) {
  const std::string whole = track_transcript(1, extension);
  return transcript_through(0, extension) + whole.substr(0, whole.size() - 6);
}

const FaultCase kFaultCases[] = {
    {"vorbis_encode_init", "ogg",
     [] { return announced(".ogg") + "\nERROR: In OGG encoding mode setup\n"; }},
    {"lame_init", "mp3",
     [] { return announced(".mp3") + "\nERROR: Could not create the MP3 encoder.\n"; }},
    {"lame_init_params", "mp3",
     [] { return announced(".mp3") + "\nERROR: In MP3 encoding mode setup\n"; }},
    {"lame_encode_buffer", "mp3",
     [] { return announced(".mp3") + "  0 %\b\b\b\b\b\nERROR: MP3 encoding failed.\n"; }},
    {"lame_encode_flush", "mp3",
     [] { return all_figures_of_track_1(".mp3") + "\nERROR: MP3 encoding failed.\n"; }},
    {"fclose_music", "wav",
     [] {
       return transcript_through(10, ".wav") +
              "Writting M3U playlist ... OK!\nERROR: Error closing the file\n";
     }},
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, IsReportedAndStopsTheRun) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  const FaultCase& c = GetParam();
  ScratchDir scratch;
  setenv("GR_MUSIC_FAULT", c.fault, 1);
  setenv("LD_PRELOAD", FAULT_SHIM, 1);
  const ToolRun run = run_tool({c.format, kReference}, scratch.dir);
  unsetenv("LD_PRELOAD");
  unsetenv("GR_MUSIC_FAULT");
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(same_text(run.out, c.out()));
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(, Fault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.fault);
                         });

}  // namespace
