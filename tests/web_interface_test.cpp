// The page's C interface (web/gr_music_web.cpp) built natively: its integrity test fed in
// pieces of every shape a caller may choose, and its tracks fed the reference music file as
// web/worker.js feeds them, against what the console's extraction run writes and prints.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "integrity/sha1.h"
#include "tool_runner.h"

extern "C" {
void gr_check_begin(double length);
unsigned char* gr_check_input();
size_t gr_check_input_bytes();
void gr_check_update(size_t count);
int gr_check_finish(int read_failed, const char* shown_path);
const char* gr_computed_digest();
const char* gr_text();
int gr_format_count();
const char* gr_format_word(int format);
double gr_music_bytes();
void gr_open_music();
int gr_begin_track(int format, int number);
int gr_encode_steps();
int gr_steps_more();
int gr_steps_done();
int gr_steps_failed();
int gr_steps_needs_input();
double gr_input_wanted_offset();
size_t gr_input_wanted_bytes();
double gr_input_end();
unsigned char* gr_input();
size_t gr_input_room();
void gr_input_given(double offset, size_t count);
const unsigned char* gr_encoded_bytes();
size_t gr_encoded_byte_count();
int gr_percent();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps the heap, which glibc's counts do not see. GCC ships this
// function of their runtime without its header.
size_t __sanitizer_get_current_allocated_bytes();
#endif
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

// ---- The tracks ----------------------------------------------------------------------------

constexpr int kEveryPiece = -1;

int format_index(const std::string& word) {
  for (int format = 0; format < gr_format_count(); ++format) {
    if (word == gr_format_word(format)) return format;
  }
  ADD_FAILURE() << "no format " << word;
  return -1;
}

// What the interface gave for one track, every steps' part joined in order.
struct TrackRun {
  std::string bytes;
  std::string text;
  int result = -1;       // the last steps' result
  size_t heap_held = 0;  // the heap in use at the first new figure, the encoder held
};

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Runs the track begun last as web/worker.js runs it, reading each piece the steps ask for from
// the reference music file: the first `pieces_given` pieces, or all of them, then a piece of
// none, as the page gives one it could not read. Every step's text and bytes are kept unless
// `keep` is false.
TrackRun run_begun_track(int number, int pieces_given, bool keep = true) {
  TrackRun run;
  FILE* music = std::fopen(REFERENCE_MUSIC, "rb");
  if (music == nullptr) {
    ADD_FAILURE() << "cannot open " << REFERENCE_MUSIC;
    return run;
  }
  const double begin = kExpectedTrackBegin[number - 1];
  const double end = begin + kExpectedTrackLength[number - 1];
  double next_offset = begin;
  int pieces = 0;
  for (;;) {
    const int code = gr_encode_steps();
    if (code == gr_steps_needs_input()) {
      EXPECT_EQ(gr_input_end(), end) << "track " << number;
      const double offset = gr_input_wanted_offset();
      const size_t wanted = gr_input_wanted_bytes();
      // The pieces follow one another through the track and stay inside it.
      EXPECT_EQ(offset, next_offset) << "track " << number;
      EXPECT_LE(offset + static_cast<double>(wanted), end) << "track " << number;
      size_t given = 0;
      if (pieces_given == kEveryPiece || pieces < pieces_given) {
        std::fseek(music, static_cast<long>(offset), SEEK_SET);
        given = std::fread(gr_input(), 1, std::min(wanted, gr_input_room()), music);
      }
      ++pieces;
      next_offset = offset + static_cast<double>(given);
      gr_input_given(offset, given);
      continue;
    }
    if (keep) {
      run.bytes.append(reinterpret_cast<const char*>(gr_encoded_bytes()), gr_encoded_byte_count());
      run.text += gr_text();
    }
    if (code == gr_steps_more()) {
      // Each return for a new figure ends with that figure, which gr_percent() tells.
      char figure[16];
      std::snprintf(figure, sizeof figure, "%3d %%\b\b\b\b\b", gr_percent());
      const std::string steps_text = gr_text();
      EXPECT_GE(steps_text.size(), std::strlen(figure));
      EXPECT_EQ(
          steps_text.substr(steps_text.size() - std::min(steps_text.size(), std::strlen(figure))),
          figure);
      if (run.heap_held == 0) run.heap_held = heap_in_use();
      continue;
    }
    run.result = code;
    break;
  }
  std::fclose(music);
  return run;
}

TrackRun run_track(const std::string& word, int number, int pieces_given, bool keep = true) {
  if (gr_begin_track(format_index(word), number) != 1) {
    ADD_FAILURE() << "track " << number << " in " << word << " was not begun";
    return {};
  }
  return run_begun_track(number, pieces_given, keep);
}

// One track's part of the console's output: from its announcement to the next one or the end.
std::string console_track_text(const std::string& out, int number, const std::string& extension) {
  const std::string announcement =
      "Writting file : \"Track " + std::to_string(number) + extension + "\" ... ";
  const size_t from = out.find(announcement);
  if (from == std::string::npos) return "";
  const size_t to = out.find("Writting ", from + announcement.size());
  return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The console prints a figure for every chunk; a terminal shows a figure equal to the one
// before it as no change, and the page's text leaves it out.
std::string without_repeated_figures(const std::string& text) {
  constexpr size_t kFigureBytes = 10;  // "%3d %" and five backspaces
  std::string kept, last;
  for (size_t at = 0; at < text.size();) {
    if (at + kFigureBytes <= text.size() && text.compare(at + 3, 7, " %\b\b\b\b\b") == 0) {
      const std::string figure = text.substr(at, kFigureBytes);
      if (figure != last) kept += figure;
      last = figure;
      at += kFigureBytes;
    } else {
      kept += text[at++];
    }
  }
  return kept;
}

struct TrackCase {
  const char* format;
  int number;
  int pieces_given;    // kEveryPiece, or how many before one of none
  long console_bytes;  // where the music file the console's run reads ends
};

constexpr long kTrackTwoBegins = 9838576;
constexpr long kPieceBytes = long{1} << 20;

const TrackCase kTrackCases[] = {
    {"wav", 1, kEveryPiece, kTrackTwoBegins},
    {"ogg", 1, kEveryPiece, kTrackTwoBegins},
    {"mp3", 1, kEveryPiece, kTrackTwoBegins},
    // None for the track's first piece: the console's file ends where the track begins.
    {"wav", 2, 0, kTrackTwoBegins},
    {"ogg", 1, 0, 0},
    // None after two pieces: the console's file ends after them.
    {"mp3", 1, 2, 2 * kPieceBytes},
};

void PrintTo(const TrackCase& c, std::ostream* os) {
  *os << c.format << " track " << c.number << ", pieces given " << c.pieces_given;
}

class WebTrackInterface : public ::testing::TestWithParam<TrackCase> {};

// The bytes and text of a track are those the console's extraction run writes and prints for
// it, reading a music file that ends where the page's reads stop.
TEST_P(WebTrackInterface, GivesTheConsoleRunsBytesAndText) {
  const TrackCase& c = GetParam();
  const std::string extension = std::string(".") + c.format;
  ScratchDir scratch;
  write_file(scratch.path("music.dat"), read_range(REFERENCE_MUSIC, 0, c.console_bytes));
  const ToolRun console = run_program(EXTRACTION_PROBE_EXE, {c.format, "music.dat"}, scratch.dir);
  const std::string console_text = console_track_text(console.out, c.number, extension);
  ASSERT_FALSE(console_text.empty()) << console.out;
  const bool whole = c.pieces_given == kEveryPiece;
  const std::string read_failure = "\nERROR: I/O Error reading music.dat\n";
  if (!whole) {
    ASSERT_EQ(console_text.substr(console_text.size() -
                                  std::min(console_text.size(), read_failure.size())),
              read_failure);
  }

  gr_open_music();
  const TrackRun run = run_track(c.format, c.number, c.pieces_given);
  EXPECT_EQ(run.result, whole ? gr_steps_done() : gr_steps_failed());
  if (whole) {
    EXPECT_EQ(gr_percent(), 100);
  }
  EXPECT_TRUE(same_text(run.text, without_repeated_figures(console_text)));
  // An Ogg stream's serial number comes from the clock: the rest of each page must match.
  const bool ogg = extension == ".ogg";
  const std::string file = read_file(scratch.path("Track " + std::to_string(c.number) + extension));
  EXPECT_EQ(run.bytes.size(), file.size());
  EXPECT_TRUE((ogg ? without_serial_numbers(run.bytes) : run.bytes) ==
              (ogg ? without_serial_numbers(file) : file))
      << "the encoded bytes differ from the console's file";
}

std::string track_case_name(const ::testing::TestParamInfo<TrackCase>& info) {
  const TrackCase& c = info.param;
  const std::string given =
      c.pieces_given == kEveryPiece ? "Whole" : "NoneAfter" + std::to_string(c.pieces_given);
  return std::string(c.format) + "Track" + std::to_string(c.number) + given;
}

INSTANTIATE_TEST_SUITE_P(Cases, WebTrackInterface, ::testing::ValuesIn(kTrackCases),
                         track_case_name);

// The refusal note states the accepted file's size: the whole reference file's.
TEST(WebTrackInterface, MusicBytesIsTheWholeFilesSize) {
  struct stat st;
  ASSERT_EQ(stat(REFERENCE_MUSIC, &st), 0);
  EXPECT_EQ(gr_music_bytes(), static_cast<double>(st.st_size));
  EXPECT_EQ(gr_music_bytes(),
            static_cast<double>(kExpectedTrackBegin[9] + kExpectedTrackLength[9]));
}

// ---- The encoder's memory -------------------------------------------------------------------

enum class Ending { kDone, kFailed, kLeft };

struct MemoryCase {
  const char* format;
  Ending ending;
};

// A track in hand holds an encoder's state (hundreds of kilobytes) and a piece of the music
// file; what an instance keeps from one track to the next (its text, the last steps' bytes)
// is far less.
constexpr size_t kTrackHeldAtLeast = 256 * 1024;
constexpr size_t kKeptAtMost = 64 * 1024;
constexpr int kShortTrack = 9;

void PrintTo(const MemoryCase& c, std::ostream* os) {
  *os << c.format << " " << static_cast<int>(c.ending);
}

class WebTrackMemory : public ::testing::TestWithParam<MemoryCase> {};

// Tracks in a row, each done, failed or left for the next one begun, leave the heap as it was
// before them: the encoder goes with its track.
TEST_P(WebTrackMemory, ATrackEndedOrLeftFreesItsEncoder) {
  const MemoryCase& c = GetParam();
  const int format = format_index(c.format);
  gr_open_music();
  // Before any track of this test: no encoder is held.
  const size_t idle = heap_in_use();
  const int rounds = c.ending == Ending::kDone ? 1 : 3;  // done is the slow ending
  for (int round = 1; round <= rounds; ++round) {
    ASSERT_EQ(gr_begin_track(format, kShortTrack), 1);
    const int pieces = c.ending == Ending::kDone ? kEveryPiece : 1;
    TrackRun run;
    if (c.ending == Ending::kLeft) {
      // Up to the first figure, the encoder held; then the next track is begun instead.
      for (int code = gr_encode_steps(); code != gr_steps_more(); code = gr_encode_steps()) {
        ASSERT_EQ(code, gr_steps_needs_input());
        std::memset(gr_input(), 0, gr_input_wanted_bytes());
        gr_input_given(gr_input_wanted_offset(), gr_input_wanted_bytes());
      }
      run.heap_held = heap_in_use();
      ASSERT_EQ(gr_begin_track(format, kShortTrack), 1);
    } else {
      run = run_begun_track(kShortTrack, pieces, false);
      EXPECT_EQ(run.result, c.ending == Ending::kDone ? gr_steps_done() : gr_steps_failed());
    }
    // The measure sees what the track held while it ran.
    EXPECT_GE(run.heap_held, idle + kTrackHeldAtLeast) << "round " << round;
    EXPECT_LE(heap_in_use(), idle + kKeptAtMost) << "round " << round;
  }
}

std::string memory_case_name(const ::testing::TestParamInfo<MemoryCase>& info) {
  const char* endings[] = {"Done", "Failed", "LeftForTheNext"};
  return std::string(info.param.format) + endings[static_cast<int>(info.param.ending)];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebTrackMemory,
    ::testing::Values(MemoryCase{"ogg", Ending::kDone}, MemoryCase{"ogg", Ending::kFailed},
                      MemoryCase{"ogg", Ending::kLeft}, MemoryCase{"mp3", Ending::kDone},
                      MemoryCase{"mp3", Ending::kFailed}, MemoryCase{"mp3", Ending::kLeft}),
    memory_case_name);

}  // namespace
