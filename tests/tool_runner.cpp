#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "extract/track_table.h"

namespace {

// Constant expressions, so that the tables hold their values before any other file's globals
// are made from them.
constexpr long track_begin(int index) { return kTrackOffsets[index]; }
constexpr long track_length(int index) { return kTrackOffsets[index + 1] - kTrackOffsets[index]; }

}  // namespace

const long kExpectedTrackBegin[10] = {
    track_begin(0), track_begin(1), track_begin(2), track_begin(3), track_begin(4),
    track_begin(5), track_begin(6), track_begin(7), track_begin(8), track_begin(9)};
const long kExpectedTrackLength[10] = {
    track_length(0), track_length(1), track_length(2), track_length(3), track_length(4),
    track_length(5), track_length(6), track_length(7), track_length(8), track_length(9)};

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/gr_music_test.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir = buffer.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have made the directory read-only; give the write bit back first.
  chmod(dir.c_str(), 0700);
  std::filesystem::remove_all(dir, ignored);
}

namespace {

int thread_count(const std::string& status_path) {
  std::ifstream status(status_path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

}  // namespace

ToolRun run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir, long file_size_limit) {
  int out_pipe[2], err_pipe[2];
  // Standard output in packet mode, so that the reads show where the writes ended.
  if (pipe2(out_pipe, O_DIRECT) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {"", "", -1, 0};
  }
  // Room for a whole track's figures, one packet each, when the reads fall behind.
  fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (chdir(dir.c_str()) != 0) _exit(121);
    if (file_size_limit >= 0) {
      // Past the limit a write fails with EFBIG instead of killing the process.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {static_cast<rlim_t>(file_size_limit),
                            static_cast<rlim_t>(file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(122);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ToolRun run{"", "", -1, 0};
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        run.max_threads = std::max(run.max_threads, thread_count(status_path));
        if (i == 0) run.out_write_ends.push_back(run.out.size());
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

int usable_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

ToolRun run_on_cpus(int count, const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_SET(0, &set);
  std::string list;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (taken++ > 0 ? "," : "") + std::to_string(cpu);
  }
  std::vector<std::string> with_cpus = {"-c", list, program};
  with_cpus.insert(with_cpus.end(), args.begin(), args.end());
  return run_program("/usr/bin/taskset", with_cpus, dir);
}

ToolRun run_on_one_cpu(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir) {
  return run_on_cpus(1, program, args, dir);
}

namespace {

uint64_t little_endian(const std::string& bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::vector<OggPage> ogg_pages(const std::string& bytes, size_t* end) {
  constexpr size_t kHeaderBytes = 27;
  std::vector<OggPage> pages;
  size_t at = 0;
  while (at + kHeaderBytes <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
    const size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    if (at + kHeaderBytes + segments > bytes.size()) break;
    size_t length = kHeaderBytes + segments;
    for (size_t i = 0; i < segments; ++i) {
      length += static_cast<unsigned char>(bytes[at + kHeaderBytes + i]);
    }
    if (at + length > bytes.size()) break;
    pages.push_back({at, length, (bytes[at + 5] & 0x04) != 0,
                     static_cast<int64_t>(little_endian(bytes, at + 6, 8)),
                     static_cast<uint32_t>(little_endian(bytes, at + 14, 4)),
                     static_cast<uint32_t>(little_endian(bytes, at + 22, 4))});
    at += length;
  }
  if (end != nullptr) *end = at;
  return pages;
}

std::string without_serial_numbers(std::string bytes) {
  for (const OggPage& page : ogg_pages(bytes)) {
    bytes.replace(page.at + 14, 4, 4, '\0');
    bytes.replace(page.at + 22, 4, 4, '\0');
  }
  return bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string read_range(const std::string& path, long offset, long count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string bytes(static_cast<size_t>(count), '\0');
  in.read(&bytes[0], count);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool tool_accepts_reference_music() {
  std::string configured = CONFIGURED_SHA1;
  std::transform(configured.begin(), configured.end(), configured.begin(), ::tolower);
  return configured == REFERENCE_SHA1;
}

std::string banner() {
  return "Gloamreach Music Extractor v1.1\n"
         "Made by Gloamreach fans for Gloamreach fans, December 2 2003\n"
         "\n";
}

std::string usage() {
  return "Usage : GR_MUSIC ouput_format musicdat_location\n"
         "\n"
         "Possible output formats : WAV OGG and MP3\n"
         "Read the Usage.txt file for detailed instructions and examples.\n";
}

std::string track_transcript(int number, const std::string& extension) {
  const long length = kExpectedTrackLength[number - 1];
  std::string text = "Writting file : \"Track " + std::to_string(number) + extension + "\" ... ";
  char figure[16];
  for (long done = 0; done < length;) {
    done += std::min(4096L, length - done);
    std::snprintf(figure, sizeof figure, "%3ld %%\b\b\b\b\b", done * 100 / length);
    text += figure;
  }
  return text + "OK!  \n";
}

std::string transcript_through(int whole, const std::string& extension) {
  std::string text = banner() + "Testing the integrity of the music file ... OK!  \n";
  for (int n = 1; n <= whole; ++n) text += track_transcript(n, extension);
  return text;
}

std::string full_run_transcript(const std::string& extension) {
  return transcript_through(10, extension) +
         "Writting M3U playlist ... OK!\n\nFinished! Enjoy the music!\n";
}

std::string expected_playlist(const std::string& extension) {
  std::string text;
  for (int n = 1; n <= 10; ++n) text += "Track " + std::to_string(n) + extension + "\n";
  return text;
}

::testing::AssertionResult stopped_during_track(const std::string& out, int whole,
                                                const std::string& extension,
                                                const std::string& message) {
  return stopped_during_track(out, transcript_through(whole, extension), whole + 1, extension,
                              message);
}

::testing::AssertionResult stopped_during_track(const std::string& out, const std::string& before,
                                                int number, const std::string& extension,
                                                const std::string& message) {
  const std::string head =
      before + "Writting file : \"Track " + std::to_string(number) + extension + "\" ... ";
  if (out.compare(0, head.size(), head) != 0) {
    return ::testing::AssertionFailure() << "output does not begin with the earlier tracks";
  }
  if (out.size() < head.size() + message.size() ||
      out.compare(out.size() - message.size(), message.size(), message) != 0) {
    return ::testing::AssertionFailure()
           << "output does not end with the message; it ends with "
           << ::testing::PrintToString(out.substr(out.size() > 200 ? out.size() - 200 : 0));
  }
  // Between them only progress figures, never falling.
  const std::string middle = out.substr(head.size(), out.size() - head.size() - message.size());
  if (middle.size() % 10 != 0) return ::testing::AssertionFailure() << "stray text mid-track";
  int last = 0;
  for (size_t at = 0; at < middle.size(); at += 10) {
    const std::string figure = middle.substr(at, 10);
    int percent = -1;
    if (std::sscanf(figure.c_str(), "%3d", &percent) != 1 || figure.substr(3) != " %\b\b\b\b\b" ||
        percent < last || percent > 100) {
      return ::testing::AssertionFailure()
             << "not a progress figure: " << ::testing::PrintToString(figure);
    }
    last = percent;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult each_new_figure_written_at_once(const ToolRun& run,
                                                           const std::string& extension) {
  if (run.out != full_run_transcript(extension)) {
    return ::testing::AssertionFailure() << "not the output of a whole run";
  }
  constexpr size_t kFigureBytes = 10;  // "%3d %" and five backspaces
  size_t track_at = transcript_through(0, extension).size();
  int writes = 0;
  for (int n = 1; n <= 10; ++n) {
    const std::string track = track_transcript(n, extension);
    const size_t figures_begin = track_at + track.find("\" ... ") + 6;
    const size_t figures_end = track_at + track.size() - std::string("OK!  \n").size();
    auto write =
        std::upper_bound(run.out_write_ends.begin(), run.out_write_ends.end(), figures_begin);
    for (size_t figure = figures_begin; figure < figures_end; figure += kFigureBytes) {
      const size_t after = figure + kFigureBytes;
      const bool is_new =
          figure == figures_begin ||
          run.out.compare(figure - kFigureBytes, kFigureBytes, run.out, figure, kFigureBytes) != 0;
      if (write != run.out_write_ends.end() && *write < after) {
        return ::testing::AssertionFailure()
               << "a write ended inside a progress figure of Track " << n << ", at byte " << *write;
      }
      const bool written = write != run.out_write_ends.end() && *write == after;
      if (is_new && !written) {
        return ::testing::AssertionFailure()
               << "Track " << n << "'s new figure "
               << ::testing::PrintToString(run.out.substr(figure, 5)) << " at byte " << figure
               << " waited in the buffer for what came after it";
      }
      if (!is_new && written) {
        return ::testing::AssertionFailure()
               << "Track " << n << "'s figure "
               << ::testing::PrintToString(run.out.substr(figure, 5)) << " at byte " << figure
               << ", the same as the one before it, cost a write of its own";
      }
      if (written) {
        ++writes;
        ++write;
      }
    }
    track_at += track.size();
  }
  return ::testing::AssertionSuccess() << writes << " writes ended on new figures";
}

std::vector<int16_t> source_samples(int number) {
  const std::string bytes = read_range(REFERENCE_MUSIC, kExpectedTrackBegin[number - 1],
                                       kExpectedTrackLength[number - 1]);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure()
         << "texts differ at byte " << at << " (lengths " << actual.size() << " and "
         << expected.size()
         << ")\n  actual:   " << ::testing::PrintToString(actual.substr(from, 120))
         << "\n  expected: " << ::testing::PrintToString(expected.substr(from, 120));
}
