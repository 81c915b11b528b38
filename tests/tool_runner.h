// Helpers for the end-to-end tests: a scratch directory per test, running the
// real executable in it, and reading back what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct ToolRun {
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  int status;           // exit status as the shell sees it; -1 if killed by a signal
  int max_threads = 0;  // the most threads seen in the process whenever it wrote output
  // Where in `out` each write to standard output ended, in order. The pipe is in packet mode,
  // so a read takes one write, however late it comes; a write of more than 4096 bytes arrives
  // as pieces of 4096.
  std::vector<size_t> out_write_ends = {};
};

// A fresh directory, removed with everything in it when the test ends, pass or fail.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// Runs `program` with `args` from inside `dir`. A non-negative `file_size_limit`
// caps the size of every file it writes (RLIMIT_FSIZE), so a write past it fails.
ToolRun run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir, long file_size_limit = -1);
inline ToolRun run_tool(const std::vector<std::string>& args, const std::string& dir) {
  return run_program(GR_MUSIC_EXE, args, dir);
}
// The same, with the process allowed one CPU only (through taskset).
ToolRun run_on_one_cpu(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir);
// The same on the first `count` CPUs this test process may run on.
ToolRun run_on_cpus(int count, const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir);
// The CPUs this test process may run on.
int usable_cpus();
// Under ThreadSanitizer a process that starts threads gets one more, the
// sanitizer's own.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// One page of an Ogg file: where it lies in the file's bytes and the header fields the tests read.
struct OggPage {
  size_t at;
  size_t length;  // header, segment table and body
  bool eos;
  int64_t granule;
  uint32_t serial;
  uint32_t checksum;
};
// The whole pages from the start of `bytes`, in order, up to the first byte that does not begin
// a whole page; `end`, if given, is set to that byte (bytes.size() when every byte is in a page).
std::vector<OggPage> ogg_pages(const std::string& bytes, size_t* end = nullptr);
// The Ogg file with every page's serial number and checksum blanked: the serial numbers come
// from the clock.
std::string without_serial_numbers(std::string bytes);
std::string read_file(const std::string& path);
std::string read_range(const std::string& path, long offset, long count);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Names in the directory, sorted.
std::vector<std::string> list_dir(const std::string& dir);

// True when the tool under test was built to accept the reference music file.
bool tool_accepts_reference_music();

// The fixed output that starts every run.
std::string banner();
std::string usage();
// What the console shows for one whole track: announcement, every progress figure, "OK!  ".
std::string track_transcript(int number, const std::string& extension);
// The console output of a run up to and including track `whole`.
std::string transcript_through(int whole, const std::string& extension);
// The whole console output of a successful run.
std::string full_run_transcript(const std::string& extension);

// Where each track lies in music.dat, from the tool's own table (extract/track_table.h); the
// unit tests hold that table to the game's file.
extern const long kExpectedTrackBegin[10];
extern const long kExpectedTrackLength[10];

// The playlist the tool should write for the given extension.
std::string expected_playlist(const std::string& extension);

// Output of a run that wrote `whole` tracks, announced the next, showed some of
// its progress figures and then stopped with `message`.
::testing::AssertionResult stopped_during_track(const std::string& out, int whole,
                                                const std::string& extension,
                                                const std::string& message);
// The same, with `before` the expected output ahead of track `number`'s announcement.
::testing::AssertionResult stopped_during_track(const std::string& out, const std::string& before,
                                                int number, const std::string& extension,
                                                const std::string& message);

// How the output of a successful run left the tool. Each new figure goes out the moment it is
// printed, while its track is still being encoded, and a figure equal to the one before it
// waits for the next new one. Fails unless the writes that end among a track's figures are
// exactly those that end right after a new one, in every track.
::testing::AssertionResult each_new_figure_written_at_once(const ToolRun& run,
                                                           const std::string& extension);

// A track's samples from the reference music file, interleaved left, right.
std::vector<int16_t> source_samples(int number);

// Equality for long outputs: on a mismatch, shows where they first differ
// rather than both texts whole.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected);
