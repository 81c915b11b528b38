// The page's C interface (web/gr_music_web.cpp) built natively: its integrity test fed in
// pieces of every shape a caller may choose, the accepted file and wrong ones; its tracks fed
// the reference music file as web/worker.js feeds them, against what the console's extraction
// run writes and prints; and what each call does outside its range or out of turn.
#include <gtest/gtest.h>
#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "integrity/music_check.h"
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
const char* gr_format_media_type(int format);
int gr_format_encodes_ahead(int format);
int gr_track_count();
const char* gr_track_file_name(int format, int number);
const char* gr_playlist(int format, int tracks);
const char* gr_closing_text();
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
std::string whole_digest(const unsigned char* bytes, size_t count) {
  const size_t blocks = count / kSha1BlockBytes;
  sha1_reset();
  sha1_blocks(bytes, blocks);
  sha1_finish(bytes + blocks * kSha1BlockBytes, count % kSha1BlockBytes, uint64_t{count} * 8);
  return hex(sha1_state);
}

std::string whole_digest(const std::vector<unsigned char>& bytes) {
  return whole_digest(bytes.data(), bytes.size());
}

std::string whole_digest(const std::string& bytes) {
  return whole_digest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Feeds all of `bytes` in the largest pieces, stating `stated` as the file's length, and
// returns gr_check_finish's answer.
int check_whole(const std::string& bytes, double stated, const char* shown_path) {
  gr_check_begin(stated);
  for (size_t fed = 0; fed < bytes.size();) {
    const size_t count = std::min(gr_check_input_bytes(), bytes.size() - fed);
    std::memcpy(gr_check_input(), bytes.data() + fed, count);
    gr_check_update(count);
    fed += count;
  }
  return gr_check_finish(0, shown_path);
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

// The console's words for a read that failed, naming the file as the page shows it, whatever
// its length or its characters.
TEST(WebCheckInterface, AReadFailureIsTheReadErrorNotADigest) {
  const std::string names[] = {"music.dat", std::string(300, 'n') + ".dat", "50%s off %d.dat"};
  for (const std::string& name : names) {
    gr_check_begin(kFileBytes);
    std::memset(gr_check_input(), 'a', 100);
    gr_check_update(100);
    EXPECT_EQ(gr_check_finish(1, name.c_str()), 0) << name;
    std::string expected = kMusicReadFailure;
    expected.replace(expected.find("%s"), 2, name);
    EXPECT_EQ(gr_text(), expected) << name;
  }
}

bool built_for_reference() { return strcasecmp(CONFIGURED_SHA1, REFERENCE_SHA1) == 0; }

// The file this build accepts is accepted with the console's words, its digest computed, and
// its size is the one the page states. That file is the reference one, or, in a build for
// another (tests/game_build_size_test.sh makes one for a file longer than the tracks), the
// one GR_MUSIC_ACCEPTED_FILE names.
TEST(WebCheckInterface, TheAcceptedFileIsAcceptedAtTheStatedSize) {
  const char* named = std::getenv("GR_MUSIC_ACCEPTED_FILE");
  if (named == nullptr && !built_for_reference()) {
    GTEST_SKIP() << "built for another music.dat: GR_MUSIC_ACCEPTED_FILE names it";
  }
  const std::string bytes = read_file(named != nullptr ? named : REFERENCE_MUSIC);
  ASSERT_FALSE(bytes.empty());
  if (named == nullptr) {
    // The reference file ends where the last track does.
    EXPECT_EQ(bytes.size(), static_cast<size_t>(kExpectedTrackBegin[9] + kExpectedTrackLength[9]));
  }
  EXPECT_EQ(static_cast<uint64_t>(gr_music_bytes()), bytes.size());
  EXPECT_EQ(check_whole(bytes, static_cast<double>(bytes.size()), "music.dat"), 1);
  EXPECT_STREQ(gr_text(), kMusicCheckPassed);
  // Read before whole_digest, which runs the same engine's state.
  const std::string computed = gr_computed_digest();
  EXPECT_EQ(computed, whole_digest(bytes));
}

// What the console prints after the integrity prompt for a file that is not the accepted one.
std::string console_wrong_file_text() {
  ScratchDir scratch;
  write_file(scratch.path("music.dat"), "GR");
  const ToolRun run = run_tool({"wav", "music.dat"}, scratch.dir);
  const std::string before = banner() + kMusicCheckPrompt;
  EXPECT_EQ(run.out.compare(0, before.size(), before), 0) << run.out;
  return run.out.size() > before.size() ? run.out.substr(before.size()) : "";
}

struct WrongFileCase {
  const char* name;
  std::function<void(std::string&)> change;  // from the reference file's bytes
  long stated_beyond;                        // the length stated, past the bytes fed
};

// Each is refused with the console's words for a wrong file. A file changed, shortened or
// lengthened has its own digest computed; the right bytes with another length stated are
// refused too, though their digest is then no file's.
TEST(WebCheckInterface, AWrongFileOrLengthIsRefused) {
  if (!built_for_reference()) GTEST_SKIP() << "built for another music.dat";
  const std::string reference = read_file(REFERENCE_MUSIC);
  ASSERT_FALSE(reference.empty());
  const std::string accepted = whole_digest(reference);
  const std::string refusal = console_wrong_file_text();
  ASSERT_FALSE(refusal.empty());
  const auto same = [](std::string&) {};
  const WrongFileCase cases[] = {
      {"one byte changed", [](std::string& b) { b[b.size() / 2] ^= 1; }, 0},
      {"the last byte missing", [](std::string& b) { b.pop_back(); }, 0},
      {"one byte more", [](std::string& b) { b.push_back('\0'); }, 0},
      {"one byte more stated", same, 1},
      {"one byte less stated", same, -1},
      {"a block more stated", same, 64},
  };
  for (const WrongFileCase& c : cases) {
    std::string bytes = reference;
    c.change(bytes);
    const double stated = static_cast<double>(static_cast<long>(bytes.size()) + c.stated_beyond);
    EXPECT_EQ(check_whole(bytes, stated, "music.dat"), 0) << c.name;
    EXPECT_EQ(gr_text(), refusal) << c.name;
    const std::string computed = gr_computed_digest();
    EXPECT_NE(computed, accepted) << c.name;
    if (c.stated_beyond == 0) {
      EXPECT_EQ(computed, whole_digest(bytes)) << c.name;
    }
  }
}

// ---- The tracks ----------------------------------------------------------------------------

// Before any test here opens the music file or begins a track (ctest runs each test in a process
// of its own; the whole program runs them in the order of this file): nothing runs. The steps
// fail at once and say nothing, and no track begins.
TEST(WebTrackGuards, NothingRunsBeforeTheMusicIsOpenOrATrackBegun) {
  gr_closing_text();
  EXPECT_EQ(gr_encode_steps(), gr_steps_failed());
  EXPECT_STREQ(gr_text(), "");
  EXPECT_EQ(gr_encoded_byte_count(), 0u);
  const std::string before = gr_closing_text();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(gr_begin_track(0, 1), 0);
  EXPECT_EQ(gr_text(), before);  // a refusal says nothing
  EXPECT_EQ(gr_encode_steps(), gr_steps_failed());
}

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
// the reference music file: the first `pieces_given` pieces, or all of them, then the first
// `last_piece_bytes` of the next one (none: a piece the page could not read; some: the end of a
// file cut short). Every step's text and bytes are kept unless `keep` is false.
TrackRun run_begun_track(int number, int pieces_given, bool keep = true,
                         size_t last_piece_bytes = 0) {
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
      size_t given = std::min(wanted, gr_input_room());
      if (pieces_given != kEveryPiece && pieces >= pieces_given) {
        // After the short piece, nothing more may be asked for.
        EXPECT_EQ(pieces, pieces_given) << "track " << number;
        given = std::min(given, last_piece_bytes);
      }
      std::fseek(music, static_cast<long>(offset), SEEK_SET);
      given = std::fread(gr_input(), 1, given, music);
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

TrackRun run_track(const std::string& word, int number, int pieces_given, size_t last_piece_bytes) {
  if (gr_begin_track(format_index(word), number) != 1) {
    ADD_FAILURE() << "track " << number << " in " << word << " was not begun";
    return {};
  }
  return run_begun_track(number, pieces_given, true, last_piece_bytes);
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
  int pieces_given;         // kEveryPiece, or how many before a short one
  size_t last_piece_bytes;  // what that short one holds
};

constexpr long kPieceBytes = long{1} << 20;

// Where the music file the console's run reads ends: after the track, or where the page's
// reads stopped.
long console_bytes(const TrackCase& c) {
  const long begin = kExpectedTrackBegin[c.number - 1];
  if (c.pieces_given == kEveryPiece) return begin + kExpectedTrackLength[c.number - 1];
  return begin + c.pieces_given * kPieceBytes + static_cast<long>(c.last_piece_bytes);
}

const TrackCase kTrackCases[] = {
    {"wav", 1, kEveryPiece, 0},
    {"ogg", 1, kEveryPiece, 0},
    {"mp3", 1, kEveryPiece, 0},
    // A piece of none, as the page gives one it could not read, first or after two.
    {"wav", 2, 0, 0},
    {"ogg", 1, 0, 0},
    {"mp3", 1, 2, 0},
    // A short piece: the file ends inside it, past a chunk and a part of one, inside the first
    // chunk, or inside a frame.
    {"wav", 1, 1, 3 * 4096 + 2},
    {"ogg", 2, 0, 100},
    {"mp3", 1, 2, 5001},
};

void PrintTo(const TrackCase& c, std::ostream* os) {
  *os << c.format << " track " << c.number << ", pieces given " << c.pieces_given << ", then "
      << c.last_piece_bytes << " bytes";
}

class WebTrackInterface : public ::testing::TestWithParam<TrackCase> {};

// The bytes and text of a track are those the console's extraction run writes and prints for
// it, reading a music file that ends where the page's reads stop.
TEST_P(WebTrackInterface, GivesTheConsoleRunsBytesAndText) {
  const TrackCase& c = GetParam();
  const std::string extension = std::string(".") + c.format;
  ScratchDir scratch;
  write_file(scratch.path("music.dat"), read_range(REFERENCE_MUSIC, 0, console_bytes(c)));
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
  const TrackRun run = run_track(c.format, c.number, c.pieces_given, c.last_piece_bytes);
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
      c.pieces_given == kEveryPiece
          ? "Whole"
          : (c.last_piece_bytes == 0 ? "NoneAfter"
                                     : std::to_string(c.last_piece_bytes) + "BytesAfter") +
                std::to_string(c.pieces_given);
  return std::string(c.format) + "Track" + std::to_string(c.number) + given;
}

INSTANTIATE_TEST_SUITE_P(Cases, WebTrackInterface, ::testing::ValuesIn(kTrackCases),
                         track_case_name);

// ---- Out of range and out of turn -----------------------------------------------------------

// The formats and track numbers outside the tables, for every function that takes one.
std::vector<int> formats_outside() {
  return {-1, gr_format_count(), gr_format_count() + 1, INT_MIN, INT_MAX};
}
std::vector<int> numbers_outside() { return {0, -1, gr_track_count() + 1, INT_MIN, INT_MAX}; }

// A name, word or media type outside the tables is empty, never another format's or track's.
TEST(WebTrackGuards, NamesOutsideTheTablesAreEmpty) {
  for (int format : formats_outside()) {
    EXPECT_STREQ(gr_format_word(format), "") << format;
    EXPECT_STREQ(gr_format_media_type(format), "") << format;
    EXPECT_EQ(gr_format_encodes_ahead(format), 0) << format;
    EXPECT_STREQ(gr_track_file_name(format, 1), "") << format;
    EXPECT_STREQ(gr_playlist(format, gr_track_count()), "") << format;
  }
  for (int format = 0; format < gr_format_count(); ++format) {
    EXPECT_STRNE(gr_format_word(format), "") << format;
    EXPECT_STRNE(gr_format_media_type(format), "") << format;
    for (int number : numbers_outside()) {
      EXPECT_STREQ(gr_track_file_name(format, number), "") << format << " " << number;
    }
  }
}

// The playlist of the first n tracks is the console's playlist cut after n lines, and the whole
// one for more tracks than there are.
TEST(WebTrackGuards, APlaylistHoldsAtMostEveryTrack) {
  for (int format = 0; format < gr_format_count(); ++format) {
    const std::string whole = expected_playlist(std::string(".") + gr_format_word(format));
    for (int tracks : {INT_MIN, -1, 0, 1, 9, 10, 11, 1000, INT_MAX}) {
      size_t end = 0;
      for (int line = 0; line < std::min(std::max(tracks, 0), 10); ++line) {
        end = whole.find('\n', end) + 1;
      }
      EXPECT_EQ(std::string(gr_playlist(format, tracks)), whole.substr(0, end))
          << gr_format_word(format) << " " << tracks;
    }
  }
}

// Runs the begun track's steps up to its first request for a piece of the music file.
void steps_to_first_request(int number) {
  const int code = gr_encode_steps();
  ASSERT_EQ(code, gr_steps_needs_input()) << "track " << number;
  ASSERT_EQ(gr_input_wanted_offset(), static_cast<double>(kExpectedTrackBegin[number - 1]));
}

// Gives the piece of the reference file at `offset`, `count` bytes of it.
void give_piece(double offset, size_t count) {
  const std::string bytes =
      read_range(REFERENCE_MUSIC, static_cast<long>(offset), static_cast<long>(count));
  ASSERT_EQ(bytes.size(), count);
  std::memcpy(gr_input(), bytes.data(), count);
  gr_input_given(offset, count);
}

// Ends the track in hand with a piece of none, so that no encoder is left held for the tests
// that measure the heap.
void fail_track_in_hand() {
  int code = gr_encode_steps();
  for (; code == gr_steps_needs_input() || code == gr_steps_more(); code = gr_encode_steps()) {
    if (code == gr_steps_needs_input()) gr_input_given(gr_input_wanted_offset(), 0);
  }
  EXPECT_EQ(code, gr_steps_failed());
}

// A format or number outside the tables begins nothing, says nothing, and leaves the track in
// hand as it was: its steps still wait for the same piece.
TEST(WebTrackGuards, ATrackOutsideTheTablesIsNotBegun) {
  constexpr int kNumber = 2;
  gr_open_music();
  ASSERT_EQ(gr_begin_track(format_index("wav"), kNumber), 1);
  steps_to_first_request(kNumber);
  const double offset = gr_input_wanted_offset();
  const size_t bytes = gr_input_wanted_bytes();
  std::vector<std::pair<int, int>> outside;
  for (int format : formats_outside()) outside.push_back({format, 1});
  for (int number : numbers_outside()) outside.push_back({0, number});
  for (const auto& [format, number] : outside) {
    const std::string before = gr_closing_text();
    EXPECT_EQ(gr_begin_track(format, number), 0) << format << " " << number;
    EXPECT_EQ(gr_text(), before) << format << " " << number;
  }
  EXPECT_EQ(gr_encode_steps(), gr_steps_needs_input());
  EXPECT_EQ(gr_input_wanted_offset(), offset);
  EXPECT_EQ(gr_input_wanted_bytes(), bytes);
  give_piece(offset, bytes);
  EXPECT_EQ(gr_encode_steps(), gr_steps_more());
  fail_track_in_hand();
}

// A piece given for another place than the one asked for is not read: the steps ask again for
// the same piece, their text and bytes so far (the announcement, the stream's headers) as they
// were, and go on once it comes.
TEST(WebTrackGuards, APieceForAnotherOffsetIsAskedForAgain) {
  constexpr int kNumber = 2;
  gr_open_music();
  ASSERT_EQ(gr_begin_track(format_index("ogg"), kNumber), 1);
  steps_to_first_request(kNumber);
  const double offset = gr_input_wanted_offset();
  const size_t bytes = gr_input_wanted_bytes();
  const std::string text = gr_text();
  const size_t made = gr_encoded_byte_count();
  const std::pair<double, size_t> elsewhere[] = {
      {offset + 1, bytes},            // just after
      {offset - 4096, bytes + 4096},  // before, though it holds the piece
      {offset + bytes, bytes},        // the next one
      {0, bytes},                     // the file's start
  };
  for (const auto& [at, count] : elsewhere) {
    give_piece(at, std::min(count, gr_input_room()));
    EXPECT_EQ(gr_encode_steps(), gr_steps_needs_input()) << at;
    EXPECT_EQ(gr_input_wanted_offset(), offset) << at;
    EXPECT_EQ(gr_input_wanted_bytes(), bytes) << at;
    EXPECT_EQ(gr_text(), text) << at;
    EXPECT_EQ(gr_encoded_byte_count(), made) << at;
  }
  give_piece(offset, bytes);
  EXPECT_EQ(gr_encode_steps(), gr_steps_more());
  EXPECT_GE(gr_encoded_byte_count(), made);
  EXPECT_EQ(std::string(gr_text()).compare(0, text.size(), text), 0);
  fail_track_in_hand();
}

// After its end, done or failed, a track's steps fail at once, say nothing and give no bytes,
// however often they are asked for.
TEST(WebTrackGuards, ATrackThatEndedRunsNoMore) {
  constexpr int kNumber = 9;
  for (const int pieces : {kEveryPiece, 1}) {
    gr_open_music();
    ASSERT_EQ(gr_begin_track(format_index("wav"), kNumber), 1);
    const TrackRun run = run_begun_track(kNumber, pieces, false);
    ASSERT_EQ(run.result, pieces == kEveryPiece ? gr_steps_done() : gr_steps_failed());
    for (int again = 0; again < 2; ++again) {
      gr_closing_text();
      EXPECT_EQ(gr_encode_steps(), gr_steps_failed()) << pieces;
      EXPECT_STREQ(gr_text(), "") << pieces;
      EXPECT_EQ(gr_encoded_byte_count(), 0u) << pieces;
    }
  }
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
