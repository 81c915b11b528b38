// Failures of the libraries and of the platform that no input can provoke,
// forced one at a time by preloading a shim that makes one call fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

const std::string kReference = REFERENCE_MUSIC;

struct FaultCase {
  const char* fault;
  const char* format;
  std::string (*out)();
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

// The run up to the announcement of track n.
std::string announced(int n, const std::string& extension) {
  return transcript_through(n - 1, extension) + "Writting file : \"Track " + std::to_string(n) +
         extension + "\" ... ";
}

// The run up to and including track n's last figure, without its "OK!  ".
std::string all_figures_of_track(int n, const std::string& extension) {
  const std::string whole = track_transcript(n, extension);
  return transcript_through(n - 1, extension) + whole.substr(0, whole.size() - 6);
}

const FaultCase kFaultCases[] = {
    {"vorbis_encode_init", "ogg",
     [] { return announced(1, ".ogg") + "\nERROR: In OGG encoding mode setup\n"; }},
    {"lame_init", "mp3",
     [] { return announced(1, ".mp3") + "\nERROR: Could not create the MP3 encoder.\n"; }},
    {"lame_init_params", "mp3",
     [] { return announced(1, ".mp3") + "\nERROR: In MP3 encoding mode setup\n"; }},
    {"lame_encode_buffer", "mp3",
     [] { return announced(1, ".mp3") + "  0 %\b\b\b\b\b\nERROR: MP3 encoding failed.\n"; }},
    {"lame_encode_flush", "mp3",
     [] { return all_figures_of_track(1, ".mp3") + "\nERROR: MP3 encoding failed.\n"; }},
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

// Faults at a later track. Both runs, on one CPU (tracks encoded in turn) and
// on every CPU (later tracks encoded ahead), must show the same transcript and
// leave the same files: nothing of a track after the failing one.
struct LaterFault {
  const char* name;
  const char* fault;  // a shim fault for track 2, or empty
  const char* format;
  void (*setup)(const ScratchDir&);  // may be null
  std::string (*out)();              // null: check with stopped_during_track
};

void PrintTo(const LaterFault& c, std::ostream* os) { *os << c.name; }

const std::string kPlaylist = "Vestrane - Gloamreach.m3u";

const LaterFault kLaterFaults[] = {
    {"OggSetUp", "vorbis_encode_init", "ogg", nullptr,
     [] { return announced(2, ".ogg") + "\nERROR: In OGG encoding mode setup\n"; }},
    {"Mp3Create", "lame_init", "mp3", nullptr,
     [] { return announced(2, ".mp3") + "\nERROR: Could not create the MP3 encoder.\n"; }},
    {"Mp3SetUp", "lame_init_params", "mp3", nullptr,
     [] { return announced(2, ".mp3") + "\nERROR: In MP3 encoding mode setup\n"; }},
    {"Mp3EncodeFirstChunk", "lame_encode_buffer", "mp3", nullptr,
     [] { return announced(2, ".mp3") + "  0 %\b\b\b\b\b\nERROR: MP3 encoding failed.\n"; }},
    {"Mp3Flush", "lame_encode_flush", "mp3", nullptr,
     [] { return all_figures_of_track(2, ".mp3") + "\nERROR: MP3 encoding failed.\n"; }},
    {"DiskFull", "", "mp3",
     [](const ScratchDir& s) { symlink("/dev/full", s.path("Track 2.mp3").c_str()); }, nullptr},
    {"TrackFileCannotBeCreated", "", "mp3",
     [](const ScratchDir& s) { mkdir(s.path("Track 2.mp3").c_str(), 0755); },
     [] {
       return transcript_through(1, ".mp3") + "ERROR: Error opening output file Track 2.mp3\n";
     }},
};

class LaterTrackFault : public ::testing::TestWithParam<LaterFault> {};

TEST_P(LaterTrackFault, OneCpuAndEveryCpuStopAtTheSamePoint) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  const LaterFault& c = GetParam();
  ScratchDir one_cpu, every_cpu;
  if (c.setup != nullptr) {
    c.setup(one_cpu);
    c.setup(every_cpu);
  }
  // The shim also stops a run that opens the music file a second time.
  setenv("GR_MUSIC_FAULT", c.fault, 1);
  setenv("GR_MUSIC_FAULT_TRACK", "2", 1);
  setenv("GR_MUSIC_ONE_OPEN", "1", 1);
  setenv("LD_PRELOAD", FAULT_SHIM, 1);
  const ToolRun in_turn = run_on_one_cpu(GR_MUSIC_EXE, {c.format, kReference}, one_cpu.dir);
  const ToolRun ahead = run_tool({c.format, kReference}, every_cpu.dir);
  unsetenv("LD_PRELOAD");
  unsetenv("GR_MUSIC_ONE_OPEN");
  unsetenv("GR_MUSIC_FAULT_TRACK");
  unsetenv("GR_MUSIC_FAULT");

  EXPECT_EQ(in_turn.status, 255);
  EXPECT_EQ(ahead.status, 255);
  const std::string extension = std::string(".") + c.format;
  if (c.out != nullptr) {
    EXPECT_TRUE(same_text(in_turn.out, c.out()));
  } else {
    EXPECT_TRUE(
        stopped_during_track(in_turn.out, 1, extension, "\nERROR: Error writting mp3 output.\n"));
  }
  EXPECT_TRUE(same_text(ahead.out, in_turn.out));
  EXPECT_EQ(in_turn.err, "");
  EXPECT_EQ(ahead.err, "");
  if (usable_cpus() > 1) {
    EXPECT_GT(ahead.max_threads, 1 + kSanitizerThreads) << "nothing was encoded ahead";
  }

  // Every fault stops the run at track 2, so only tracks 1 and 2 and the playlist exist.
  std::vector<std::string> files = {"Track 1" + extension, "Track 2" + extension, kPlaylist};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(list_dir(one_cpu.dir), files);
  EXPECT_EQ(list_dir(every_cpu.dir), files);
  EXPECT_EQ(read_file(one_cpu.path(kPlaylist)),
            "Track 1" + extension + "\nTrack 2" + extension + "\n");
  EXPECT_EQ(read_file(every_cpu.path(kPlaylist)), read_file(one_cpu.path(kPlaylist)));
  // Track 1 is whole and the same both ways; Ogg streams differ only in their
  // serial numbers, which come from the clock.
  const std::string first = read_file(one_cpu.path("Track 1" + extension));
  EXPECT_GT(first.size(), 100000u);
  EXPECT_TRUE(without_serial_numbers(read_file(every_cpu.path("Track 1" + extension))) ==
              without_serial_numbers(first));
  // What track 2 got before the run stopped (unless it is the symlink to /dev/full).
  struct stat track_2;
  if (lstat(one_cpu.path("Track 2" + extension).c_str(), &track_2) == 0 &&
      S_ISREG(track_2.st_mode)) {
    EXPECT_TRUE(read_file(every_cpu.path("Track 2" + extension)) ==
                read_file(one_cpu.path("Track 2" + extension)));
  }
}

INSTANTIATE_TEST_SUITE_P(, LaterTrackFault, ::testing::ValuesIn(kLaterFaults),
                         [](const ::testing::TestParamInfo<LaterFault>& info) {
                           return std::string(info.param.name);
                         });

// A music file that ends partway through track 2, after this many whole chunks of it.
constexpr long kChunksOfTrack2 = 100;
const long kCutInTrack2 = kExpectedTrackBegin[1] + kChunksOfTrack2 * 4096 + 1000;

// Track n's announcement and the figures of its first `chunks` chunks, then the
// short read that stops the run.
std::string read_stops_track(int n, long chunks, const std::string& extension) {
  std::string text = "Writting file : \"Track " + std::to_string(n) + extension + "\" ... ";
  char figure[32];
  for (long chunk = 1; chunk <= chunks; ++chunk) {
    std::snprintf(figure, sizeof figure, "%3ld %%\b\b\b\b\b",
                  chunk * 4096 * 100 / kExpectedTrackLength[n - 1]);
    text += figure;
  }
  return text + "\nERROR: I/O Error reading music.dat\n";
}

// What the run alone shows on that file: track 1 whole, then track 2 up to the short read.
std::string stopped_in_track_2(const std::string& extension) {
  return track_transcript(1, extension) + read_stops_track(2, kChunksOfTrack2, extension);
}

// The run alone on a music file that ends partway through track 2: the read
// comes up short after the same figures whether or not track 2 was read ahead.
TEST(LaterTrackRead, MusicFileEndingInTrack2StopsBothWaysAtTheSameChunk) {
  ScratchDir one_cpu, every_cpu;
  write_file(one_cpu.path("short.dat"), read_range(kReference, 0, kCutInTrack2));
  write_file(every_cpu.path("short.dat"), read_range(kReference, 0, kCutInTrack2));
  const ToolRun in_turn = run_on_one_cpu(EXTRACTION_PROBE_EXE, {"mp3", "short.dat"}, one_cpu.dir);
  const ToolRun ahead = run_program(EXTRACTION_PROBE_EXE, {"mp3", "short.dat"}, every_cpu.dir);

  const std::string expected = stopped_in_track_2(".mp3");
  EXPECT_EQ(in_turn.status, 255);
  EXPECT_EQ(ahead.status, 255);
  EXPECT_TRUE(same_text(in_turn.out, expected));
  EXPECT_TRUE(same_text(ahead.out, expected));
  for (const ScratchDir* dir : {&one_cpu, &every_cpu}) {
    EXPECT_EQ(list_dir(dir->dir),
              (std::vector<std::string>{"Track 1.mp3", "Track 2.mp3", kPlaylist, "short.dat"}));
  }
  EXPECT_TRUE(read_file(every_cpu.path("Track 2.mp3")) == read_file(one_cpu.path("Track 2.mp3")));
}

// Every page's serial number (header bytes 14 to 17); empty unless the bytes are
// whole pages from end to end.
std::vector<uint32_t> page_serials(const std::string& bytes) {
  std::vector<uint32_t> serials;
  size_t at = 0;
  while (at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
    uint32_t serial = 0;
    for (int i = 3; i >= 0; --i)
      serial = serial << 8 | static_cast<unsigned char>(bytes[at + 14 + i]);
    serials.push_back(serial);
    const size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i) {
      length += static_cast<unsigned char>(bytes[at + 27 + i]);
    }
    at += length;
  }
  if (at != bytes.size()) serials.clear();
  return serials;
}

// The run alone on the file that ends in track 2, OGG, once on one CPU and once on
// every CPU, with the clock pinned and track 1's first seek held until another
// thread seeks the music file too: workers that read at once without taking
// turns would read each other's samples.
class PinnedOggRun : public ::testing::Test {
 protected:
  static constexpr long kClock = 1070323200;  // the release day, 2 December 2003

  static void SetUpTestSuite() {
    one_cpu_ = new ScratchDir;
    every_cpu_ = new ScratchDir;
    // Named so, as the shim knows the music file by its name.
    for (const ScratchDir* dir : {one_cpu_, every_cpu_}) {
      write_file(dir->path("music.dat"), read_range(kReference, 0, kCutInTrack2));
    }
    setenv("GR_MUSIC_CLOCK", std::to_string(kClock).c_str(), 1);
    setenv("GR_MUSIC_SEEK_WAIT_MS", "2000", 1);
    setenv("GR_MUSIC_FAULT_TRACK", "1", 1);
    setenv("LD_PRELOAD", FAULT_SHIM, 1);
    in_turn_ = run_on_one_cpu(EXTRACTION_PROBE_EXE, {"ogg", "music.dat"}, one_cpu_->dir);
    ahead_ = run_program(EXTRACTION_PROBE_EXE, {"ogg", "music.dat"}, every_cpu_->dir);
    unsetenv("LD_PRELOAD");
    unsetenv("GR_MUSIC_FAULT_TRACK");
    unsetenv("GR_MUSIC_SEEK_WAIT_MS");
    unsetenv("GR_MUSIC_CLOCK");
  }
  static void TearDownTestSuite() {
    delete one_cpu_;
    delete every_cpu_;
  }
  static ScratchDir* one_cpu_;
  static ScratchDir* every_cpu_;
  static ToolRun in_turn_, ahead_;
};
ScratchDir* PinnedOggRun::one_cpu_ = nullptr;
ScratchDir* PinnedOggRun::every_cpu_ = nullptr;
ToolRun PinnedOggRun::in_turn_;
ToolRun PinnedOggRun::ahead_;

// Each track seeds the C library's generator from the clock as it starts and
// takes its first number, so every track of a run started within one second
// shares the serial number this process gets the same way.
TEST_F(PinnedOggRun, EveryTrackSeedsItsSerialNumberFromTheClock) {
  std::srand(static_cast<unsigned>(kClock));
  const uint32_t expected = static_cast<uint32_t>(std::rand());
  ASSERT_NE(static_cast<uint32_t>(std::rand()), expected) << "a generator seeded once would pass";
  for (const ScratchDir* dir : {one_cpu_, every_cpu_}) {
    for (const char* name : {"Track 1.ogg", "Track 2.ogg"}) {
      SCOPED_TRACE(dir->path(name));
      const std::vector<uint32_t> serials = page_serials(read_file(dir->path(name)));
      ASSERT_FALSE(serials.empty()) << "not whole Ogg pages";
      for (size_t page = 0; page < serials.size(); ++page) {
        ASSERT_EQ(serials[page], expected) << "page " << page;
      }
    }
  }
}

// Workers that read at the same moment each still encode their own track's
// samples: with the clock pinned, every file is the one-CPU run's byte for byte.
TEST_F(PinnedOggRun, WorkersReadingAtOnceEncodeTheirOwnTracks) {
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU: no workers to read at once";
  EXPECT_EQ(in_turn_.status, 255);
  EXPECT_EQ(ahead_.status, 255);
  EXPECT_TRUE(same_text(in_turn_.out, stopped_in_track_2(".ogg")));
  EXPECT_TRUE(same_text(ahead_.out, in_turn_.out));
  EXPECT_EQ(in_turn_.err, "");
  EXPECT_EQ(ahead_.err, "");
  EXPECT_GT(ahead_.max_threads, 1 + kSanitizerThreads) << "nothing was encoded ahead";
  const std::vector<std::string> names = {"Track 1.ogg", "Track 2.ogg", kPlaylist, "music.dat"};
  EXPECT_EQ(list_dir(one_cpu_->dir), names);
  EXPECT_EQ(list_dir(every_cpu_->dir), names);
  for (const char* name : {"Track 1.ogg", "Track 2.ogg"}) {
    const std::string in_turn = read_file(one_cpu_->path(name));
    EXPECT_GT(in_turn.size(), 10000u) << name;
    EXPECT_TRUE(read_file(every_cpu_->path(name)) == in_turn) << name << " differs";
  }
}

// The workers a run starts, counted by the shim as they start: one per CPU the
// run may use, at most one per track; none on one CPU, nor for WAV tracks, which
// are only copied. The music file is so short that the run stops in track 1.
struct WorkerCase {
  const char* name;
  const char* format;
  int cpus;  // 0: every CPU this test may use
};

void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

const WorkerCase kWorkerCases[] = {
    {"Mp3OnOneCpu", "mp3", 1},   {"OggOnTwoCpus", "ogg", 2},  {"Mp3OnThreeCpus", "mp3", 3},
    {"OggOnEveryCpu", "ogg", 0}, {"WavOnEveryCpu", "wav", 0},
};

class Workers : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(Workers, OnePerCpuUpToOnePerTrack) {
  const WorkerCase& c = GetParam();
  const int cpus = c.cpus > 0 ? c.cpus : usable_cpus();
  if (cpus > usable_cpus()) GTEST_SKIP() << "only " << usable_cpus() << " CPUs to run on";
  const int expected = std::string(c.format) == "wav" || cpus == 1 ? 0 : std::min(cpus, 10);
  ScratchDir scratch;
  constexpr long kWholeChunks = 3;
  write_file(scratch.path("short.dat"), read_range(kReference, 0, kWholeChunks * 4096));
  setenv("GR_MUSIC_THREAD_LOG", scratch.path("threads.log").c_str(), 1);
  setenv("LD_PRELOAD", FAULT_SHIM, 1);
  const ToolRun run = run_on_cpus(cpus, EXTRACTION_PROBE_EXE, {c.format, "short.dat"}, scratch.dir);
  unsetenv("LD_PRELOAD");
  unsetenv("GR_MUSIC_THREAD_LOG");

  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(same_text(run.out, read_stops_track(1, kWholeChunks, std::string(".") + c.format)));
  EXPECT_EQ(run.err, "");
  const std::string log = read_file(scratch.path("threads.log"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), expected) << "on " << cpus << " CPUs";
}

INSTANTIATE_TEST_SUITE_P(, Workers, ::testing::ValuesIn(kWorkerCases),
                         [](const ::testing::TestParamInfo<WorkerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
