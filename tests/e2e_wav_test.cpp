// The real executable on the reference music file: the WAV run, and every way a run can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "extract/extraction.h"
#include "extract/track_table.h"
#include "integrity/sha1.h"
#include "tool_runner.h"

namespace {

const std::string kReference = REFERENCE_MUSIC;
const std::string kPlaylist = "Vestrane - Gloamreach.m3u";
const std::string kIntegrityOk = "Testing the integrity of the music file ... OK!  \n";
const std::string kIntegrityBad =
    "Testing the integrity of the music file ... Failed!\n"
    "ERROR: Music file is corrupted or incorrect, please reinstall Gloamreach.\n";

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string le16(uint16_t v) { return le32(v).substr(0, 2); }

std::string wav_header(uint32_t length) {
  return "RIFF" + le32(length + 36) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(2) + le32(22050) +
         le32(88200) + le16(4) + le16(16) + "data" + le32(length);
}

// The file is its header and then exactly its track's bytes of the music file.
void expect_wav_track(const ScratchDir& scratch, int n) {
  const std::string wav = read_file(scratch.path("Track " + std::to_string(n) + ".wav"));
  const long length = kExpectedTrackLength[n - 1];
  ASSERT_EQ(wav.size(), static_cast<size_t>(length) + 44) << "Track " << n;
  EXPECT_EQ(wav.substr(0, 44), wav_header(static_cast<uint32_t>(length))) << "Track " << n;
  EXPECT_TRUE(wav.compare(44, std::string::npos,
                          read_range(kReference, kExpectedTrackBegin[n - 1], length)) == 0)
      << "Track " << n << " samples differ from music.dat";
}

std::vector<std::string> wav_names_up_to(int last) {
  std::vector<std::string> names;
  for (int n = 1; n <= last; ++n) names.push_back("Track " + std::to_string(n) + ".wav");
  return names;
}

std::string playlist_up_to(int last) {
  std::string text;
  for (const std::string& name : wav_names_up_to(last)) text += name + "\n";
  return text;
}

class WavRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tool_accepts_reference_music()) {
      GTEST_SKIP() << "the tool was built for another music.dat (GR_MUSIC_SHA1)";
    }
  }
  ScratchDir scratch;
};

TEST(ReferenceMusic, DigestIsTheDefaultBuildSetting) {
  FILE* f = std::fopen(kReference.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::rewind(f);
  EXPECT_EQ(size, kTrackOffsets[kTrackCount]);
  ASSERT_EQ(sha1_file(f, static_cast<uint64_t>(size)), 0);
  std::fclose(f);
  char text[41];
  for (int i = 0; i < 5; ++i) std::snprintf(text + 8 * i, 9, "%08x", sha1_state.h[i]);
  EXPECT_EQ(std::string(text), REFERENCE_SHA1);
}

TEST_F(WavRun, WritesEveryTrackAndThePlaylistReplacingOldFiles) {
  write_file(scratch.path("Track 1.wav"), std::string(20000000, 'x'));
  write_file(scratch.path(kPlaylist), "old playlist\r\nmore\r\n");

  const ToolRun run = run_tool({"wav", kReference}, scratch.dir);

  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(same_text(run.out, full_run_transcript(".wav")));
  EXPECT_EQ(run.err, "");
  std::vector<std::string> expected = wav_names_up_to(10);
  expected.push_back(kPlaylist);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_dir(scratch.dir), expected);
  EXPECT_EQ(read_file(scratch.path(kPlaylist)), expected_playlist(".wav"));
  for (int n = 1; n <= 10; ++n) expect_wav_track(scratch, n);
}

// However fast the copy, each new figure goes out whole with the write that prints it.
TEST_F(WavRun, EachNewFigureLeavesWithTheWriteThatPrintsIt) {
  const ToolRun run = run_tool({"wav", kReference}, scratch.dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(each_new_figure_written_at_once(run, ".wav"));
}

// Each case sets up the scratch directory, runs the tool there, and names the
// files that must exist afterwards and how many WAV tracks among them are whole.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // "@ref" stands for the reference music file
  std::function<void(const ScratchDir&)> setup;
  std::function<std::string()> out;
  int status;
  std::vector<std::string> files;  // besides those the setup made
  int whole_tracks;
  std::string playlist;  // expected contents when the playlist is among the files
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

void copy_reference(const ScratchDir& s, const std::function<void(const std::string&)>& change) {
  const std::string copy = s.path("music.dat");
  std::filesystem::copy_file(kReference, copy);
  change(copy);
}

std::string head_and_usage() { return banner() + usage(); }

std::string tracks_then(int whole, const std::string& rest) {
  return transcript_through(whole, ".wav") + rest;
}

std::vector<FailureCase> failure_cases() {
  const auto nothing = [](const ScratchDir&) {};
  std::vector<std::string> through3 = wav_names_up_to(2);
  through3.push_back(kPlaylist);
  std::vector<std::string> all = wav_names_up_to(10);
  return {
      {"NoArguments", {}, nothing, head_and_usage, 255, {}, 0, ""},
      {"OneArgument", {"wav"}, nothing, head_and_usage, 255, {}, 0, ""},
      {"ThreeArguments", {"wav", "@ref", "extra"}, nothing, head_and_usage, 255, {}, 0, ""},
      {"UnknownFormat",
       {"FLaC", "@ref"},
       nothing,
       [] { return banner() + "ERROR: \"FLaC\" is an invalid format.\n"; },
       1,
       {},
       0,
       ""},
      {"UnknownFormatIsReportedBeforeAMissingPath",
       {"flac", "missing.dat"},
       nothing,
       [] { return banner() + "ERROR: \"flac\" is an invalid format.\n"; },
       1,
       {},
       0,
       ""},
      {"MixedCaseFormatIsAcceptedThenTheMissingPathReported",
       {"Ogg", "no/such/music.dat"},
       nothing,
       [] { return banner() + "ERROR: Error opening no/such/music.dat\n"; },
       255,
       {},
       0,
       ""},
      {"EmptyMusicFile",
       {"wav", "music.dat"},
       [](const ScratchDir& s) { write_file(s.path("music.dat"), ""); },
       [] { return banner() + kIntegrityBad; },
       255,
       {},
       0,
       ""},
      {"TruncatedMusicFile",
       {"wav", "music.dat"},
       [](const ScratchDir& s) {
         copy_reference(s, [](const std::string& p) { truncate(p.c_str(), 111809811); });
       },
       [] { return banner() + kIntegrityBad; },
       255,
       {},
       0,
       ""},
      {"MusicFileWithOneByteAppended",
       {"wav", "music.dat"},
       [](const ScratchDir& s) {
         copy_reference(s, [](const std::string& p) {
           FILE* f = std::fopen(p.c_str(), "ab");
           std::fputc(0, f);
           std::fclose(f);
         });
       },
       [] { return banner() + kIntegrityBad; },
       255,
       {},
       0,
       ""},
      {"MusicFileWithOneByteDamaged",
       {"wav", "music.dat"},
       [](const ScratchDir& s) {
         copy_reference(s, [](const std::string& p) {
           FILE* f = std::fopen(p.c_str(), "r+b");
           std::fseek(f, 50000001, SEEK_SET);
           const int c = std::fgetc(f);
           std::fseek(f, 50000001, SEEK_SET);
           std::fputc(c ^ 0x01, f);
           std::fclose(f);
         });
       },
       [] { return banner() + kIntegrityBad; },
       255,
       {},
       0,
       ""},
      {"PlaylistCannotBeCreated",
       {"wav", "@ref"},
       [](const ScratchDir& s) { mkdir(s.path(kPlaylist).c_str(), 0755); },
       [] { return banner() + kIntegrityOk + "ERROR: Error creating playlist file.\n"; },
       255,
       {},
       0,
       ""},
      {"TrackFileCannotBeCreated",
       {"wav", "@ref"},
       [](const ScratchDir& s) { mkdir(s.path("Track 3.wav").c_str(), 0755); },
       [] { return tracks_then(2, "ERROR: Error opening output file Track 3.wav\n"); },
       255,
       through3,
       2,
       playlist_up_to(3)},
      {"PlaylistCloseFailsAfterEveryTrackIsWritten",
       {"wav", "@ref"},
       [](const ScratchDir& s) { symlink("/dev/full", s.path(kPlaylist).c_str()); },
       [] {
         return tracks_then(10,
                            "Writting M3U playlist ... OK!\n"
                            "ERROR: Error closing playlist file.\n"
                            "Finished! Enjoy the music!\n");
       },
       255,
       all,
       10,
       ""},
  };
}

// Cases that get past the integrity gate need a tool built for the reference file.
bool past_the_gate(const FailureCase& c) {
  return c.whole_tracks > 0 || c.out().find(kIntegrityOk) != std::string::npos;
}

std::vector<FailureCase> failure_cases_where(bool past) {
  std::vector<FailureCase> cases;
  for (const FailureCase& c : failure_cases()) {
    if (past_the_gate(c) == past) cases.push_back(c);
  }
  return cases;
}

class WavFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WavFailure, SaysWhatWentWrongAndLeavesOnlyWhatWasWritten) {
  const FailureCase& c = GetParam();
  if (past_the_gate(c) && !tool_accepts_reference_music()) {
    GTEST_SKIP() << "built for another music.dat";
  }
  ScratchDir scratch;
  c.setup(scratch);
  const std::vector<std::string> before = list_dir(scratch.dir);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "@ref" ? kReference : a);

  const ToolRun run = run_tool(args, scratch.dir);

  EXPECT_EQ(run.status, c.status);
  EXPECT_TRUE(same_text(run.out, c.out()));
  EXPECT_EQ(run.err, "");
  std::vector<std::string> expected = before;
  for (const std::string& f : c.files) {
    if (std::find(expected.begin(), expected.end(), f) == expected.end()) expected.push_back(f);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_dir(scratch.dir), expected);
  for (int n = 1; n <= c.whole_tracks; ++n) expect_wav_track(scratch, n);
  if (!c.playlist.empty()) {
    EXPECT_EQ(read_file(scratch.path(kPlaylist)), c.playlist);
  }
}

std::string case_name(const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(BeforeTheGate, WavFailure, ::testing::ValuesIn(failure_cases_where(false)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(PastTheGate, WavFailure, ::testing::ValuesIn(failure_cases_where(true)),
                         case_name);

// Gives `to` the contents of `from`, readable by everyone: a second link when
// the file already is, else a copy.
void place_world_readable(const std::string& from, const std::string& to, mode_t mode) {
  struct stat st;
  if (stat(from.c_str(), &st) != 0 || (st.st_mode & mode) != mode ||
      link(from.c_str(), to.c_str()) != 0) {
    std::filesystem::copy_file(from, to);
    chmod(to.c_str(), mode);
  }
}

// Root may write into a read-only directory, so as root the tool runs as the
// unprivileged user nobody, from copies it can reach whatever the build folder's
// permissions.
TEST(WavFailureUnprivileged, UnwritableDirectory) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  ScratchDir inputs;
  chmod(inputs.dir.c_str(), 0755);
  const std::string tool = inputs.path("GR_MUSIC");
  const std::string music = inputs.path("music.dat");
  place_world_readable(GR_MUSIC_EXE, tool, 0755);
  place_world_readable(kReference, music, 0444);
  ScratchDir scratch;
  chmod(scratch.dir.c_str(), 0555);

  ToolRun run;
  if (geteuid() == 0) {
    ASSERT_TRUE(file_exists(SETPRIV)) << "setpriv (util-linux) is needed to drop root";
    run = run_program(SETPRIV,
                      {"--reuid=65534", "--regid=65534", "--clear-groups", tool, "wav", music},
                      scratch.dir);
  } else {
    run = run_program(tool, {"wav", music}, scratch.dir);
  }

  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, banner() + kIntegrityOk + "ERROR: Error creating playlist file.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(list_dir(scratch.dir).empty());
}

// A track whose last buffered bytes cannot be saved: every write succeeds into
// the stream buffer, and only the flush at close fails. The run reports it and
// goes on to the next track, which then fails outright at the same size limit.
TEST(WavCloseFailure, TrackThatCannotBeFinishedIsReportedAndTheRunGoesOn) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  constexpr long kBuffer = sizeof(StreamBuffer::bytes);
  const long track1_file = kExpectedTrackLength[0] + 44;
  const long last_full_flush = track1_file / kBuffer * kBuffer;
  ASSERT_LT(last_full_flush, track1_file);
  const long limit = last_full_flush + 1000;
  ASSERT_LT(limit, kExpectedTrackLength[1]);

  ScratchDir scratch;
  const ToolRun run = run_program(GR_MUSIC_EXE, {"wav", kReference}, scratch.dir, limit);

  EXPECT_EQ(run.status, 255);
  std::string track1 = track_transcript(1, ".wav");
  track1.insert(track1.size() - std::string("OK!  \n").size(),
                "\nERROR: Error closing output file Track 1.wav\n");
  EXPECT_TRUE(stopped_during_track(run.out, banner() + kIntegrityOk + track1, 2, ".wav",
                                   "\nERROR: I/O Error writting output file Track 2.wav\n"));
  EXPECT_EQ(read_file(scratch.path("Track 1.wav")).size(), static_cast<size_t>(limit));
}

// Only the longest track outgrows the size limit, and only in its final flush:
// every other file is whole and the run goes to its end, yet must not claim success.
TEST(WavCloseFailure, OneTrackThatCannotBeFinishedFailsAnOtherwiseCompleteRun) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  constexpr long kBuffer = sizeof(StreamBuffer::bytes);
  const long track8_file = kExpectedTrackLength[7] + 44;
  const long limit = track8_file / kBuffer * kBuffer + 1000;
  ASSERT_LT(limit, track8_file);
  for (int n = 1; n <= 10; ++n) {
    if (n != 8) {
      ASSERT_LT(kExpectedTrackLength[n - 1] + 44, limit) << "Track " << n;
    }
  }

  ScratchDir scratch;
  const ToolRun run = run_program(GR_MUSIC_EXE, {"wav", kReference}, scratch.dir, limit);

  EXPECT_EQ(run.status, 255);
  std::string expected = transcript_through(7, ".wav");
  std::string track8 = track_transcript(8, ".wav");
  track8.insert(track8.size() - std::string("OK!  \n").size(),
                "\nERROR: Error closing output file Track 8.wav\n");
  expected += track8 + track_transcript(9, ".wav") + track_transcript(10, ".wav") +
              "Writting M3U playlist ... OK!\n\nFinished! Enjoy the music!\n";
  EXPECT_TRUE(same_text(run.out, expected));
  EXPECT_EQ(run.err, "");
  std::vector<std::string> files = wav_names_up_to(10);
  files.push_back(kPlaylist);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(list_dir(scratch.dir), files);
  EXPECT_EQ(read_file(scratch.path(kPlaylist)), expected_playlist(".wav"));
  for (int n = 1; n <= 10; ++n) {
    if (n != 8) expect_wav_track(scratch, n);
  }
  // Cut at the limit, what is there is the header and the track's first bytes.
  const std::string cut = read_file(scratch.path("Track 8.wav"));
  ASSERT_EQ(cut.size(), static_cast<size_t>(limit));
  EXPECT_EQ(cut.substr(0, 44), wav_header(static_cast<uint32_t>(kExpectedTrackLength[7])));
  EXPECT_TRUE(cut.compare(44, std::string::npos,
                          read_range(kReference, kExpectedTrackBegin[7], limit - 44)) == 0);
}

// The run alone, on a file too short for the track table: the read of the
// second chunk comes up short.
TEST(ExtractionRead, ShortMusicFileStopsTheRun) {
  ScratchDir scratch;
  write_file(scratch.path("short.dat"), read_range(kReference, 0, 10000));
  const ToolRun run = run_program(EXTRACTION_PROBE_EXE, {"wav", "short.dat"}, scratch.dir);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out,
            "Writting file : \"Track 1.wav\" ... "
            "  0 %\b\b\b\b\b  0 %\b\b\b\b\b\nERROR: I/O Error reading music.dat\n");
  EXPECT_EQ(read_file(scratch.path(kPlaylist)), "Track 1.wav\n");
  // The header keeps the track's full length; the data stops at the last whole chunk.
  const std::string wav = read_file(scratch.path("Track 1.wav"));
  EXPECT_EQ(wav, wav_header(track_span(1).length) + read_range(kReference, 0, 8192));
}

}  // namespace
