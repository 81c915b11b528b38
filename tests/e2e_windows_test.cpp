// GR_MUSIC.exe under wine against the Linux build: the same console text (with CRLF line
// ends), the same statuses and the same bytes in every file, run from and reading through
// folders whose names have spaces and non-ASCII characters.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// Where the music file sits, as on a player's machine, and where the tracks go.
constexpr const char* kMusicFolder = "Users/Zoë/Jeux/Пример";
constexpr const char* kOutputFolder = "Zoë Jeux/Пример";

ToolRun run_exe(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> wine_args{WINDOWS_EXE};
  wine_args.insert(wine_args.end(), args.begin(), args.end());
  return run_program(WINE_PROGRAM, wine_args, dir);
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The Windows name of a Linux path, through wine's Z: drive.
std::string windows_path(const std::string& path) {
  std::string out = "Z:";
  for (char c : path) out += c == '/' ? '\\' : c;
  return out;
}

void make_dirs(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0700);
    if (at == std::string::npos) break;
  }
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes against " << expected.size()
                                       << ", first difference at byte " << at;
}

uint32_t ogg_crc(const std::string& page) {
  uint32_t crc = 0;
  for (unsigned char byte : page) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Ogg pages carry a random serial number (header bytes 14-17) and a CRC over the page that
// covers it (bytes 22-25). Everything else must match; the Windows pages' own CRCs must hold.
::testing::AssertionResult same_ogg(const std::string& actual, const std::string& expected) {
  if (actual.size() != expected.size()) return same_bytes(actual, expected);
  std::string a = actual, e = expected;
  size_t pages = 0;
  for (size_t at = 0; at < a.size(); ++pages) {
    if (a.size() - at < 27 || a.compare(at, 4, "OggS") != 0) {
      return ::testing::AssertionFailure() << "no Ogg page at byte " << at;
    }
    const size_t segments = static_cast<unsigned char>(a[at + 26]);
    size_t length = 27 + segments;
    for (size_t s = 0; s < segments && at + 27 + s < a.size(); ++s) {
      length += static_cast<unsigned char>(a[at + 27 + s]);
    }
    if (at + length > a.size()) return ::testing::AssertionFailure() << "page past the end";
    std::string page = a.substr(at, length);
    const uint32_t stored = le32(page, 22);
    page.replace(22, 4, 4, '\0');
    if (ogg_crc(page) != stored) {
      return ::testing::AssertionFailure() << "bad CRC in the page at byte " << at;
    }
    for (size_t field : {size_t{14}, size_t{22}}) {
      a.replace(at + field, 4, 4, '\0');
      e.replace(at + field, 4, 4, '\0');
    }
    at += length;
  }
  if (a != e) return same_bytes(a, e) << " (" << pages << " pages)";
  return ::testing::AssertionSuccess();
}

struct Format {
  const char* word;
  const char* extension;
};

void PrintTo(const Format& format, std::ostream* os) { *os << format.word; }

class WindowsRun : public ::testing::TestWithParam<Format> {};

TEST_P(WindowsRun, WritesWhatTheLinuxBuildWrites) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  const Format format = GetParam();
  ScratchDir linux_dir;
  ScratchDir windows_dir;
  const std::string music_folder = windows_dir.path(kMusicFolder);
  const std::string output_folder = windows_dir.path(kOutputFolder);
  make_dirs(music_folder);
  make_dirs(output_folder);
  ASSERT_EQ(symlink(REFERENCE_MUSIC, (music_folder + "/music.dat").c_str()), 0);

  // Both runs at once: each takes the better part of a minute for the encoded formats.
  auto linux_run = std::async(std::launch::async, [&] {
    return run_tool({format.word, REFERENCE_MUSIC}, linux_dir.dir);
  });
  const ToolRun windows =
      run_exe({format.word, windows_path(music_folder) + "\\music.dat"}, output_folder);
  const ToolRun linux = linux_run.get();

  ASSERT_EQ(linux.status, 0) << linux.out;
  EXPECT_EQ(windows.status, 0) << windows.err;
  EXPECT_TRUE(same_text(windows.out, with_crlf(linux.out)));

  const std::vector<std::string> names = list_dir(linux_dir.dir);
  ASSERT_EQ(names.size(), 11u);
  ASSERT_EQ(list_dir(output_folder), names);
  for (const std::string& name : names) {
    const std::string expected = read_file(linux_dir.path(name));
    const std::string actual = read_file(output_folder + "/" + name);
    const bool is_ogg = name.size() > 4 && name.compare(name.size() - 4, 4, ".ogg") == 0;
    EXPECT_TRUE(is_ogg ? same_ogg(actual, expected) : same_bytes(actual, expected)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WindowsRun,
                         ::testing::Values(Format{"wav", "wav"}, Format{"OGG", "ogg"},
                                           Format{"Mp3", "mp3"}),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::string(info.param.extension);
                         });

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // "@name" is a file in the scratch folder
  int status;
  std::string message;  // the line after the banner, as the Linux build prints it
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class WindowsRefusal : public ::testing::TestWithParam<Refusal> {};

// The Linux build, given the same arguments, says the same; both are held to the message.
TEST_P(WindowsRefusal, SaysWhatTheLinuxBuildSaysWithTheSameStatus) {
  const Refusal refusal = GetParam();
  ScratchDir dir;
  const std::string folder = dir.path(kOutputFolder);
  make_dirs(folder);
  // A file of the wrong contents under a non-ASCII name.
  write_file(folder + "/Zoë.dat", std::string(4096, '\x5a'));
  std::vector<std::string> linux_args, windows_args;
  for (const std::string& arg : refusal.args) {
    const bool in_folder = arg.compare(0, 1, "@") == 0;
    std::string name = arg.substr(in_folder ? 1 : 0);
    windows_args.push_back(in_folder ? windows_path(folder) + "\\" + name : arg);
    linux_args.push_back(in_folder ? folder + "/" + name : arg);
  }

  const ToolRun linux = run_tool(linux_args, folder);
  const ToolRun windows = run_exe(windows_args, folder);

  EXPECT_EQ(linux.status, refusal.status);
  EXPECT_EQ(linux.out, banner() + refusal.message);
  EXPECT_EQ(windows.status, refusal.status) << windows.err;
  EXPECT_EQ(windows.out, with_crlf(linux.out));
  EXPECT_EQ(list_dir(folder), std::vector<std::string>{"Zoë.dat"});
}

const std::string kMissing = "C:\\Users\\Zoë\\Jeux\\Пример\\music.dat";

// exit(-1) is %ERRORLEVEL% -1 on Windows; wine hands its low byte, 255, to the Linux caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsRefusal,
    ::testing::Values(
        Refusal{"NoArguments", {}, 255, usage()}, Refusal{"OneArgument", {"wav"}, 255, usage()},
        Refusal{"UnknownFormat", {"flac", kMissing}, 1, "ERROR: \"flac\" is an invalid format.\n"},
        Refusal{"NonAsciiFormat", {"ögg", kMissing}, 1, "ERROR: \"ögg\" is an invalid format.\n"},
        Refusal{"MissingNonAsciiPath",
                {"mp3", kMissing},
                255,
                "ERROR: Error opening " + kMissing + "\n"},
        Refusal{"WrongFileUnderNonAsciiName",
                {"ogg", "@Zoë.dat"},
                255,
                "Testing the integrity of the music file ... Failed!\n"
                "ERROR: Music file is corrupted or incorrect, please reinstall Gloamreach.\n"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Runs `args` under wine on a terminal of its own, as a player's command prompt
// would: wine then gives the program a console with code pages, which a pipe has
// not. Returns the exit status; the terminal's output is read and dropped.
int run_in_terminal(const std::vector<std::string>& args, const std::string& dir) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(121);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(WINE_PROGRAM));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(WINE_PROGRAM, argv.data());
    _exit(122);
  }
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return -1;
  }
  char buffer[4096];
  while (read(terminal, buffer, sizeof buffer) > 0) {
  }
  close(terminal);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// On a console the program switches the output code page to UTF-8, the one its
// arguments and messages are in, and gives the console back as it found it; the
// input code page, which it never reads through, stays as it was. A helper runs it
// in its console and reports the code pages and the screen (wine's C library shows
// the messages' non-ASCII letters wrongly on any code page, so only the code pages
// tell). A large wrong music file keeps the run going while the helper looks.
TEST(WindowsConsole, OutputCodePageIsUtf8DuringTheRunAndBothComeBackAfter) {
  ScratchDir dir;
  const std::string music_folder = dir.path(kMusicFolder);
  make_dirs(music_folder);
  const std::string music = music_folder + "/music.dat";
  write_file(music, "");
  ASSERT_EQ(truncate(music.c_str(), 200L << 20), 0);

  const int status = run_in_terminal(
      {CONSOLE_RUN_EXE, "report.txt", windows_path(WINDOWS_EXE), "mp3", windows_path(music)},
      dir.dir);
  const ToolRun linux = run_tool({"mp3", music}, dir.dir);

  EXPECT_EQ(status, 255);
  ASSERT_EQ(linux.status, 255);
  constexpr int kStart = 850, kUtf8 = 65001;  // the helper's console starts on kStart
  const std::string code_pages = "before " + std::to_string(kStart) + " " + std::to_string(kStart) +
                                 "\nduring " + std::to_string(kStart) + " " +
                                 std::to_string(kUtf8) + "\nafter " + std::to_string(kStart) + " " +
                                 std::to_string(kStart) + "\n";
  // The screen rows, down to the empty one the cursor ends on.
  EXPECT_EQ(read_file(dir.path("report.txt")), code_pages + linux.out + "\n");
}

}  // namespace
