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

std::string track_name(int n, const std::string& extension) {
  return "Track " + std::to_string(n) + extension;
}

const std::string kPlaylist = "Vestrane - Gloamreach.m3u";

// A fault that stops the run at one track, whichever it is.
struct FaultCase {
  const char* name;
  const char* fault;  // the call the shim makes fail for that track, or empty
  const char* format;
  void (*setup)(const ScratchDir&, int track);  // may be null
  // What the run shows, stopped at `track`.
  ::testing::AssertionResult (*shows)(const std::string& out, int track);
};

struct FaultAtTrack {
  FaultCase fault;
  int track;
};

void PrintTo(const FaultAtTrack& c, std::ostream* os) {
  *os << c.fault.name << " at track " << c.track;
}

const FaultCase kFaultCases[] = {
    {"OggSetUp", "vorbis_encode_init", "ogg", nullptr,
     [](const std::string& out, int n) {
       return same_text(out, announced(n, ".ogg") + "\nERROR: In OGG encoding mode setup\n");
     }},
    {"Mp3Create", "lame_init", "mp3", nullptr,
     [](const std::string& out, int n) {
       return same_text(out, announced(n, ".mp3") + "\nERROR: Could not create the MP3 encoder.\n");
     }},
    {"Mp3SetUp", "lame_init_params", "mp3", nullptr,
     [](const std::string& out, int n) {
       return same_text(out, announced(n, ".mp3") + "\nERROR: In MP3 encoding mode setup\n");
     }},
    {"Mp3EncodeFirstChunk", "lame_encode_buffer", "mp3", nullptr,
     [](const std::string& out, int n) {
       return same_text(out,
                        announced(n, ".mp3") + "  0 %\b\b\b\b\b\nERROR: MP3 encoding failed.\n");
     }},
    {"Mp3Flush", "lame_encode_flush", "mp3", nullptr,
     [](const std::string& out, int n) {
       return same_text(out, all_figures_of_track(n, ".mp3") + "\nERROR: MP3 encoding failed.\n");
     }},
    {"WavDiskFull", "", "wav",
     [](const ScratchDir& s, int n) {
       symlink("/dev/full", s.path(track_name(n, ".wav")).c_str());
     },
     [](const std::string& out, int n) {
       return stopped_during_track(
           out, n - 1, ".wav",
           "\nERROR: I/O Error writting output file " + track_name(n, ".wav") + "\n");
     }},
    {"OggDiskFull", "", "ogg",
     [](const ScratchDir& s, int n) {
       symlink("/dev/full", s.path(track_name(n, ".ogg")).c_str());
     },
     [](const std::string& out, int n) {
       return stopped_during_track(
           out, n - 1, ".ogg",
           "\nERROR: I/O Error writting OGG header " + track_name(n, ".ogg") + "\n");
     }},
    {"Mp3DiskFull", "", "mp3",
     [](const ScratchDir& s, int n) {
       symlink("/dev/full", s.path(track_name(n, ".mp3")).c_str());
     },
     [](const std::string& out, int n) {
       return stopped_during_track(out, n - 1, ".mp3", "\nERROR: Error writting mp3 output.\n");
     }},
    {"Mp3TrackFileCannotBeCreated", "", "mp3",
     [](const ScratchDir& s, int n) { mkdir(s.path(track_name(n, ".mp3")).c_str(), 0755); },
     [](const std::string& out, int n) {
       return same_text(out, transcript_through(n - 1, ".mp3") +
                                 "ERROR: Error opening output file " + track_name(n, ".mp3") +
                                 "\n");
     }},
};

std::vector<FaultAtTrack> faults_at_tracks_1_and_2() {
  std::vector<FaultAtTrack> cases;
  for (const FaultCase& fault : kFaultCases) {
    for (int track : {1, 2}) cases.push_back({fault, track});
  }
  return cases;
}

// A track the run finished, as its format ends one: a WAV file holds the track's bytes after
// its header, an Ogg stream's last page ends it at its last sample, an MP3 file ends with the
// ID3v1 tag that names it.
::testing::AssertionResult whole_track(const std::string& format, const std::string& file, int n) {
  const long length = kExpectedTrackLength[n - 1];
  if (format == "wav") {
    if (file.size() == 44 + static_cast<size_t>(length) &&
        file.compare(44, std::string::npos,
                     read_range(kReference, kExpectedTrackBegin[n - 1], length)) == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not the header and the track's bytes";
  }
  if (format == "ogg") {
    size_t end = 0;
    const std::vector<OggPage> pages = ogg_pages(file, &end);
    if (pages.empty() || end != file.size()) {
      return ::testing::AssertionFailure() << "not whole Ogg pages";
    }
    if (!pages.back().eos || pages.back().granule != length / 4) {
      return ::testing::AssertionFailure()
             << "the last page ends no stream at sample " << length / 4 << " (granule "
             << pages.back().granule << ")";
    }
    return ::testing::AssertionSuccess();
  }
  if (file.size() > 128 && file.compare(file.size() - 128, 3, "TAG") == 0 &&
      static_cast<unsigned char>(file[file.size() - 2]) == n) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no ID3v1 tag for track " << n << " at its end";
}

// Each fault at track 1, while later tracks encode ahead, and at track 2, after a whole
// track. Both runs, on one CPU (tracks encoded in turn) and on every CPU (later tracks
// encoded ahead), must show the same transcript and leave the same files: the tracks
// before the failing one whole, nothing of a track after it.
class FaultAtATrack : public ::testing::TestWithParam<FaultAtTrack> {};

TEST_P(FaultAtATrack, StopsTheRunThereOnOneCpuAndOnEvery) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  const FaultCase& c = GetParam().fault;
  const int track = GetParam().track;
  const std::string format = c.format;
  const std::string extension = "." + format;
  ScratchDir one_cpu, every_cpu;
  if (c.setup != nullptr) {
    c.setup(one_cpu, track);
    c.setup(every_cpu, track);
  }
  // The shim also stops a run that opens the music file a second time, and logs the threads.
  setenv("GR_MUSIC_FAULT", c.fault, 1);
  setenv("GR_MUSIC_FAULT_TRACK", std::to_string(track).c_str(), 1);
  setenv("GR_MUSIC_ONE_OPEN", "1", 1);
  setenv("LD_PRELOAD", FAULT_SHIM, 1);
  setenv("GR_MUSIC_THREAD_LOG", one_cpu.path("threads.log").c_str(), 1);
  const ToolRun in_turn = run_on_one_cpu(GR_MUSIC_EXE, {c.format, kReference}, one_cpu.dir);
  setenv("GR_MUSIC_THREAD_LOG", every_cpu.path("threads.log").c_str(), 1);
  const ToolRun ahead = run_tool({c.format, kReference}, every_cpu.dir);
  unsetenv("GR_MUSIC_THREAD_LOG");
  unsetenv("LD_PRELOAD");
  unsetenv("GR_MUSIC_ONE_OPEN");
  unsetenv("GR_MUSIC_FAULT_TRACK");
  unsetenv("GR_MUSIC_FAULT");

  EXPECT_EQ(in_turn.status, 255);
  EXPECT_EQ(ahead.status, 255);
  EXPECT_TRUE(c.shows(in_turn.out, track));
  EXPECT_TRUE(same_text(ahead.out, in_turn.out));
  EXPECT_EQ(in_turn.err, "");
  EXPECT_EQ(ahead.err, "");
  // The workers start before the first track is written: one per CPU, up to one per track.
  const auto workers = [](const ScratchDir& dir) {
    const std::string log = read_file(dir.path("threads.log"));
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  };
  EXPECT_EQ(workers(one_cpu), 0);
  if (format != "wav") {
    EXPECT_EQ(workers(every_cpu), usable_cpus() > 1 ? std::min(usable_cpus(), 10) : 0)
        << "nothing was encoded ahead";
  }
  std::remove(one_cpu.path("threads.log").c_str());
  std::remove(every_cpu.path("threads.log").c_str());

  // The run stops at the track, so only the tracks up to it and the playlist exist.
  std::vector<std::string> files = {kPlaylist};
  std::string playlist;
  for (int n = 1; n <= track; ++n) {
    files.push_back(track_name(n, extension));
    playlist += track_name(n, extension) + "\n";
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(list_dir(one_cpu.dir), files);
  EXPECT_EQ(list_dir(every_cpu.dir), files);
  EXPECT_EQ(read_file(one_cpu.path(kPlaylist)), playlist);
  EXPECT_EQ(read_file(every_cpu.path(kPlaylist)), playlist);
  // The tracks before it are whole and the same both ways; Ogg streams differ only in their
  // serial numbers, which come from the clock.
  for (int n = 1; n < track; ++n) {
    const std::string first = read_file(one_cpu.path(track_name(n, extension)));
    EXPECT_TRUE(whole_track(format, first, n)) << track_name(n, extension);
    EXPECT_TRUE(without_serial_numbers(read_file(every_cpu.path(track_name(n, extension)))) ==
                without_serial_numbers(first));
  }
  // What the failing track got before the run stopped, unless it is the setup's own.
  struct stat failing;
  if (lstat(one_cpu.path(track_name(track, extension)).c_str(), &failing) == 0 &&
      S_ISREG(failing.st_mode)) {
    EXPECT_TRUE(read_file(every_cpu.path(track_name(track, extension))) ==
                read_file(one_cpu.path(track_name(track, extension))));
  }
}

INSTANTIATE_TEST_SUITE_P(, FaultAtATrack, ::testing::ValuesIn(faults_at_tracks_1_and_2()),
                         [](const ::testing::TestParamInfo<FaultAtTrack>& info) {
                           return std::string(info.param.fault.name) + "AtTrack" +
                                  std::to_string(info.param.track);
                         });

// Closing the music file fails after every track and the playlist are written.
TEST(Fault, MusicFileThatFailsToCloseIsReported) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  ScratchDir scratch;
  setenv("GR_MUSIC_FAULT", "fclose_music", 1);
  setenv("LD_PRELOAD", FAULT_SHIM, 1);
  const ToolRun run = run_tool({"wav", kReference}, scratch.dir);
  unsetenv("LD_PRELOAD");
  unsetenv("GR_MUSIC_FAULT");
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(
      same_text(run.out, transcript_through(10, ".wav") +
                             "Writting M3U playlist ... OK!\nERROR: Error closing the file\n"));
  EXPECT_EQ(run.err, "");
}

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

// Every page's serial number; empty unless the bytes are whole pages from end to end.
std::vector<uint32_t> page_serials(const std::string& bytes) {
  size_t end = 0;
  std::vector<uint32_t> serials;
  for (const OggPage& page : ogg_pages(bytes, &end)) serials.push_back(page.serial);
  if (end != bytes.size()) serials.clear();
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
