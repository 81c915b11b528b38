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
#include <regex>
#include <set>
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
  size_t end = 0;
  const std::vector<OggPage> pages = ogg_pages(actual, &end);
  if (end != actual.size()) return ::testing::AssertionFailure() << "no Ogg page at byte " << end;
  for (const OggPage& page : pages) {
    std::string bytes = actual.substr(page.at, page.length);
    bytes.replace(22, 4, 4, '\0');
    if (ogg_crc(bytes) != page.checksum) {
      return ::testing::AssertionFailure() << "bad CRC in the page at byte " << page.at;
    }
  }
  const std::string a = without_serial_numbers(actual), e = without_serial_numbers(expected);
  if (a != e) return same_bytes(a, e) << " (" << pages.size() << " pages)";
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

// ---- The zip's texts and drop-on launchers, and the .exe's version information ----

// The copyright line of the project's LICENSE, e.g. "Copyright (c) 2026 the holder".
std::string license_line(const std::string& start) {
  const std::string license = read_file(SOURCE_LICENSE);
  for (size_t at = 0; at < license.size();) {
    const size_t end = std::min(license.find('\n', at), license.size());
    if (license.compare(at, start.size(), start) == 0) return license.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

// One string of the version information, stored as UTF-16 after its key and padding.
std::string version_string(const std::string& exe, const std::string& key) {
  std::string pattern;
  for (char c : key + '\0') pattern += std::string{c, '\0'};
  size_t at = exe.find(pattern);
  if (at == std::string::npos) return "(no " + key + ")";
  at += pattern.size();
  while (at + 1 < exe.size() && exe[at] == '\0' && exe[at + 1] == '\0') at += 2;
  std::string value;
  for (; at + 1 < exe.size() && (exe[at] != '\0' || exe[at + 1] != '\0'); at += 2) {
    value += exe[at + 1] == '\0' ? exe[at] : '?';
  }
  return value;
}

// The file's properties in Explorer name the holder of the copyright in LICENSE.
TEST(WindowsExe, VersionInformationNamesTheLicenseHolder) {
  const std::string copyright = license_line("Copyright (c) ");
  const std::string holder = copyright.substr(std::min(copyright.find(' ', 14), copyright.size()));
  ASSERT_GT(holder.size(), 1u) << "no copyright line in " << SOURCE_LICENSE;
  const std::string exe = read_file(WINDOWS_EXE);
  EXPECT_EQ(version_string(exe, "CompanyName"), holder.substr(1));
  const std::string legal = version_string(exe, "LegalCopyright");
  EXPECT_EQ(legal.compare(0, copyright.size(), copyright), 0) << legal;
  EXPECT_NE(legal.find(license_line("MIT License")), std::string::npos) << legal;
}

// The version as Windows numbers it, four parts: "1.1" is 1, 1, 0, 0.
std::vector<uint32_t> version_numbers(const std::string& version) {
  std::vector<uint32_t> numbers;
  for (size_t at = 0; at <= version.size();) {
    const size_t end = std::min(version.find('.', at), version.size());
    numbers.push_back(static_cast<uint32_t>(std::stoul(version.substr(at, end - at))));
    at = end + 1;
  }
  numbers.resize(4, 0);
  return numbers;
}

// Explorer's version fields and the manifest's identity carry the project's version.
TEST(WindowsExe, VersionInformationAndManifestCarryTheVersion) {
  const std::string exe = read_file(WINDOWS_EXE);
  EXPECT_EQ(version_string(exe, "FileVersion"), GR_MUSIC_VERSION);
  EXPECT_EQ(version_string(exe, "ProductVersion"), GR_MUSIC_VERSION);

  // VS_FIXEDFILEINFO: its signature, the structure's version, then the file's and the
  // product's version, each as two words of two 16-bit numbers, the higher first.
  const size_t fixed = exe.find(std::string("\xbd\x04\xef\xfe", 4));
  ASSERT_NE(fixed, std::string::npos) << "no VS_FIXEDFILEINFO";
  ASSERT_LE(fixed + 24, exe.size());
  const std::vector<uint32_t> numbers = version_numbers(GR_MUSIC_VERSION);
  const uint32_t high = numbers[0] << 16 | numbers[1], low = numbers[2] << 16 | numbers[3];
  EXPECT_EQ(le32(exe, fixed + 8), high) << "file version";
  EXPECT_EQ(le32(exe, fixed + 12), low) << "file version";
  EXPECT_EQ(le32(exe, fixed + 16), high) << "product version";
  EXPECT_EQ(le32(exe, fixed + 20), low) << "product version";

  const std::string identity = "name=\"GR_MUSIC\" version=\"";
  const size_t at = exe.find(identity);
  ASSERT_NE(at, std::string::npos) << "no manifest identity";
  const size_t begin = at + identity.size();
  std::string expected;
  for (uint32_t number : numbers)
    expected += (expected.empty() ? "" : ".") + std::to_string(number);
  EXPECT_EQ(exe.substr(begin, exe.find('"', begin) - begin), expected);
}

#ifdef WINDOWS_ZIP

// Names with what breaks careless cmd quoting: spaces, &, parentheses, !, non-ASCII letters.
constexpr const char* kLauncherFolder = "Musik & Spiele (Zoë)!/Пример (1)";
constexpr const char* kDropFolder = "Zoë & Co (2)";

struct Launcher {
  const char* file;       // in the zip
  const char* extension;  // of the tracks it has written
  bool relative;          // the path given relative to the caller's folder, not dropped whole
};

void PrintTo(const Launcher& launcher, std::ostream* os) { *os << launcher.file; }

// Started as Explorer starts a file dropped on it (cmd /c through CreateProcess on the .bat).
// Standard input is empty, so pause returns at once.
ToolRun run_launcher(const std::string& bat, const std::vector<std::string>& args,
                     const std::string& dir) {
  std::vector<std::string> sh_args{"-c", "exec \"$0\" \"$@\" </dev/null", WINE_PROGRAM,
                                   windows_path(bat)};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return run_program("/bin/sh", sh_args, dir);
}

// What pause shows, as wine's cmd says it; asked once.
const std::string& pause_prompt() {
  static const std::string prompt = [] {
    ScratchDir dir;
    return run_program("/bin/sh", {"-c", "exec \"$0\" cmd /c pause </dev/null", WINE_PROGRAM},
                       dir.dir)
        .out;
  }();
  return prompt;
}

// The zip unpacked into a launchers' folder, the reference file in another, and a third the
// launcher is started from.
class LauncherTest : public ::testing::TestWithParam<Launcher> {
 protected:
  void SetUp() override {
    make_dirs(folder);
    make_dirs(drop_folder);
    make_dirs(caller);
    ASSERT_EQ(run_program(UNZIP_PROGRAM, {"-q", WINDOWS_ZIP, "-d", folder}, dir.dir).status, 0);
    ASSERT_EQ(symlink(REFERENCE_MUSIC, (drop_folder + "/music.dat").c_str()), 0);
    unpacked = list_dir(folder);
  }
  // The launcher's run on the reference file, from the caller's folder.
  ToolRun run_on_music(const Launcher& launcher) {
    if (launcher.relative) {
      return run_launcher(folder + "/" + launcher.file, {"music.dat"}, drop_folder);
    }
    return run_launcher(folder + "/" + launcher.file, {windows_path(drop_folder) + "\\music.dat"},
                        caller);
  }
  // What the run left in the launchers' folder beside the unpacked files.
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const std::string& name : list_dir(folder)) {
      bool was_unpacked = false;
      for (const std::string& old : unpacked) was_unpacked = was_unpacked || old == name;
      if (!was_unpacked) names.push_back(name);
    }
    return names;
  }
  void expect_callers_folders_untouched() const {
    EXPECT_EQ(list_dir(caller), std::vector<std::string>{});
    EXPECT_EQ(list_dir(drop_folder), std::vector<std::string>{"music.dat"});
  }

  ScratchDir dir;
  const std::string folder = dir.path(kLauncherFolder);
  const std::string drop_folder = dir.path(kDropFolder);
  const std::string caller = dir.path("caller");
  std::vector<std::string> unpacked;
};

// The texts as Windows tools read them; cmd reads a .bat in the OEM code page, so ASCII.
TEST_F(LauncherTest, ZipHoldsTheProgramLicenseAndAsciiCrlfLaunchers) {
  EXPECT_EQ(read_file(folder + "/licenses/GR_MUSIC-LICENSE.txt"),
            with_crlf(read_file(SOURCE_LICENSE)));
  for (const char* name : {"Extract WAV.bat", "Extract OGG.bat", "Extract MP3.bat"}) {
    const std::string bat = read_file(folder + "/" + name);
    EXPECT_FALSE(bat.empty()) << name;
    for (size_t at = 0; at < bat.size(); ++at) {
      EXPECT_LT(static_cast<unsigned char>(bat[at]), 0x80) << name << " byte " << at;
      if (bat[at] == '\n') {
        EXPECT_TRUE(at > 0 && bat[at - 1] == '\r') << name << " byte " << at;
      }
    }
  }
}

// Usage.txt is the Windows one, whichever machine built the zip: the launchers, certutil, no
// cmake --install; as Windows editors expect it, CRLF and a UTF-8 signature when not ASCII.
TEST_F(LauncherTest, ZipHoldsTheWindowsUsageText) {
  const std::string rendering = read_file(WINDOWS_USAGE);
  bool ascii = true;
  for (unsigned char c : rendering) ascii = ascii && c < 0x80;
  const std::string expected = (ascii ? "" : "\xef\xbb\xbf") + with_crlf(rendering);
  EXPECT_TRUE(same_text(read_file(folder + "/Usage.txt"), expected));
}

// Every text in the zip is filled in, and names only the files that are there (or, for the
// source, in the source archive of this version); the libraries by the names of theirs.
TEST_F(LauncherTest, ZipTextsAreFilledInAndNameTheFilesBesideThem) {
  std::vector<std::string> texts;
  std::set<std::string> files;
  for (const std::string& dir : {std::string(), std::string("licenses/")}) {
    for (const std::string& name : list_dir(folder + "/" + dir)) {
      files.insert(name);
      const std::string kind = name.size() > 4 ? name.substr(name.size() - 4) : "";
      if (kind == ".txt" || kind == ".bat") texts.push_back(dir + name);
    }
  }
  ASSERT_TRUE(files.count("SOURCE.txt") && files.count("Usage.txt"));
  const std::regex placeholder("@[A-Z][A-Z0-9_]*@");
  for (const std::string& text : texts) {
    std::smatch left;
    const std::string contents = read_file(folder + "/" + text);
    EXPECT_FALSE(std::regex_search(contents, left, placeholder)) << text << ": " << left.str();
  }

  // The one file a text names that is in the source archive instead.
  const std::set<std::string> in_the_source_archive = {"BUILT-FROM.txt"};
  const std::regex file_name(R"(Extract [A-Z0-9]+\.bat|\*?[A-Za-z0-9_.+@-]+\.(txt|bat|exe))");
  const std::regex library_tree(R"(build-sources/src/([^/\s]+)/)");
  const std::regex release_name(R"(GR_MUSIC-([0-9]+(\.[0-9]+)+)-)");
  for (const std::string text : {"Usage.txt", "licenses/SOURCE.txt"}) {
    const std::string contents = read_file(folder + "/" + text);
    for (std::sregex_iterator it(contents.begin(), contents.end(), file_name), end; it != end;
         ++it) {
      const std::string name = it->str();
      if (name[0] == '*') {
        bool matched = false;
        for (const std::string& file : files) {
          matched = matched || (file.size() >= name.size() - 1 &&
                                file.compare(file.size() - (name.size() - 1), std::string::npos,
                                             name, 1) == 0);
        }
        EXPECT_TRUE(matched) << text << " names " << name;
      } else if (!in_the_source_archive.count(name)) {
        EXPECT_TRUE(files.count(name)) << text << " names " << name;
      }
    }
    for (std::sregex_iterator it(contents.begin(), contents.end(), library_tree), end; it != end;
         ++it) {
      EXPECT_TRUE(files.count((*it)[1].str() + "-COPYING.txt")) << text << " names " << it->str();
    }
    int releases = 0;
    for (std::sregex_iterator it(contents.begin(), contents.end(), release_name), end; it != end;
         ++it, ++releases) {
      EXPECT_EQ((*it)[1].str(), GR_MUSIC_VERSION) << text << " names " << it->str();
    }
    EXPECT_GT(releases, 0) << text << " names no release of GR_MUSIC";
  }
}

// Track 1's name taken by a folder: GR_MUSIC.exe checks the music file, writes the playlist,
// then fails on track 1, in a fraction of a second. The format word, the folder the run
// writes into, the dropped path and the failure's status all show.
class LauncherDrop : public LauncherTest {};

TEST_P(LauncherDrop, RunsTheExeBesideItOnTheDroppedFileInItsFolder) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  const Launcher launcher = GetParam();
  const std::string blocker = std::string("Track 1.") + launcher.extension;
  ScratchDir linux_dir;
  make_dirs(linux_dir.path(blocker));
  make_dirs(folder + "/" + blocker);
  const ToolRun linux = run_tool({launcher.extension, REFERENCE_MUSIC}, linux_dir.dir);
  ASSERT_EQ(linux.status, 255) << linux.out;

  const ToolRun run = run_on_music(launcher);

  EXPECT_EQ(run.status, linux.status) << run.err;
  EXPECT_TRUE(same_text(run.out, with_crlf(linux.out) + pause_prompt()));
  const std::vector<std::string> names = list_dir(linux_dir.dir);
  EXPECT_EQ(written(), names);
  for (const std::string& name : names) {
    if (name == blocker) continue;
    EXPECT_TRUE(same_bytes(read_file(folder + "/" + name), read_file(linux_dir.path(name))))
        << name;
  }
  expect_callers_folders_untouched();
}

INSTANTIATE_TEST_SUITE_P(Launchers, LauncherDrop,
                         ::testing::Values(Launcher{"Extract WAV.bat", "wav", false},
                                           Launcher{"Extract OGG.bat", "ogg", false},
                                           Launcher{"Extract MP3.bat", "mp3", false},
                                           Launcher{"Extract WAV.bat", "wav", true}),
                         [](const ::testing::TestParamInfo<Launcher>& info) {
                           return std::string(info.param.extension) +
                                  (info.param.relative ? "_relative" : "");
                         });

// A double-click: one line on what to do, then pause; GR_MUSIC.exe is not started.
class LauncherAlone : public LauncherTest {};

TEST_P(LauncherAlone, WithoutAFileSaysToDropMusicDatOnIt) {
  const Launcher launcher = GetParam();
  // "Extract OGG.bat" says OGG.
  const std::string file = launcher.file;
  const std::string format = file.substr(8, file.size() - 12);
  const std::string& prompt = pause_prompt();
  ASSERT_FALSE(prompt.empty());

  const ToolRun run = run_launcher(folder + "/" + launcher.file, {}, caller);

  EXPECT_EQ(run.status, 255) << run.err;
  ASSERT_GE(run.out.size(), prompt.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - prompt.size()), prompt);
  const std::string line = run.out.substr(0, run.out.size() - prompt.size());
  EXPECT_EQ(line.find("\r\n"), line.size() - 2) << line;
  EXPECT_NE(line.find("music.dat"), std::string::npos) << line;
  EXPECT_NE(line.find(format), std::string::npos) << line;
  EXPECT_EQ(written(), std::vector<std::string>{});
  expect_callers_folders_untouched();
}

INSTANTIATE_TEST_SUITE_P(Launchers, LauncherAlone,
                         ::testing::Values(Launcher{"Extract WAV.bat", "wav", false},
                                           Launcher{"Extract OGG.bat", "ogg", false},
                                           Launcher{"Extract MP3.bat", "mp3", false}),
                         [](const ::testing::TestParamInfo<Launcher>& info) {
                           return std::string(info.param.extension);
                         });

// Started from inside the zip, Explorer copies the launcher alone into a folder of its own: with
// music.dat dropped on it or without, it says in plain words to unpack the whole zip, and waits.
class LauncherOutsideTheZip : public LauncherTest {};

TEST_P(LauncherOutsideTheZip, SaysToUnpackTheWholeZip) {
  const std::string file = GetParam().file;
  const std::string format = file.substr(8, file.size() - 12);
  const std::string alone = dir.path("Temp/Temp1_GR_MUSIC-win64.zip");
  make_dirs(alone);
  write_file(alone + "/" + file, read_file(folder + "/" + file));
  const std::string& prompt = pause_prompt();
  ASSERT_FALSE(prompt.empty());
  // Its own words only: neither cmd's complaint about a missing program nor the banner.
  const std::string expected =
      "GR_MUSIC.exe is not in the folder of this file: the zip has not been unpacked.\r\n"
      "Unpack the whole zip into a folder first: right-click it in Explorer, choose Extract "
      "All,\r\nthen drop music.dat on Extract " +
      format + ".bat in the folder the files were unpacked to.\r\n" + prompt;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{windows_path(drop_folder) + "\\music.dat"},
        std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "double-clicked" : "music.dat dropped");
    const ToolRun run = run_launcher(alone + "/" + file, args, caller);

    EXPECT_EQ(run.status, 255) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(list_dir(alone), std::vector<std::string>{file});
    expect_callers_folders_untouched();
  }
}

INSTANTIATE_TEST_SUITE_P(Launchers, LauncherOutsideTheZip,
                         ::testing::Values(Launcher{"Extract WAV.bat", "wav", false},
                                           Launcher{"Extract OGG.bat", "ogg", false},
                                           Launcher{"Extract MP3.bat", "mp3", false}),
                         [](const ::testing::TestParamInfo<Launcher>& info) {
                           return std::string(info.param.extension);
                         });

// A dropped path that names no file: GR_MUSIC.exe's message shows the path as it arrived.
TEST_F(LauncherTest, PassesTheDroppedPathOnUnchanged) {
  const std::string missing = windows_path(drop_folder) + "\\Пример & Zoë.dat";

  const ToolRun run = run_launcher(folder + "/Extract MP3.bat", {missing}, caller);

  EXPECT_EQ(run.status, 255) << run.err;
  EXPECT_EQ(run.out,
            with_crlf(banner() + "ERROR: Error opening " + missing + "\n") + pause_prompt());
  EXPECT_EQ(written(), std::vector<std::string>{});
  expect_callers_folders_untouched();
}

// The whole WAV run: status 0 and every file as the Linux build writes it.
TEST_F(LauncherTest, WavLauncherWritesWhatTheLinuxBuildWrites) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  ScratchDir linux_dir;
  const ToolRun linux = run_tool({"wav", REFERENCE_MUSIC}, linux_dir.dir);
  ASSERT_EQ(linux.status, 0) << linux.out;

  const ToolRun run = run_on_music(Launcher{"Extract WAV.bat", "wav", false});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(same_text(run.out, with_crlf(linux.out) + pause_prompt()));
  const std::vector<std::string> names = list_dir(linux_dir.dir);
  ASSERT_EQ(written(), names);
  for (const std::string& name : names) {
    EXPECT_TRUE(same_bytes(read_file(folder + "/" + name), read_file(linux_dir.path(name))))
        << name;
  }
  expect_callers_folders_untouched();
}

#endif  // WINDOWS_ZIP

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
// in its console as its debugger, stops it where it gives the console back, and
// reports the code pages and the screen as they were there (wine's C library shows the messages'
// non-ASCII letters wrongly on any code page, so only the code pages tell).
TEST(WindowsConsole, OutputCodePageIsUtf8DuringTheRunAndBothComeBackAfter) {
  ScratchDir dir;
  const std::string music_folder = dir.path(kMusicFolder);
  make_dirs(music_folder);
  const std::string music = music_folder + "/music.dat";
  write_file(music, std::string(4096, '\0'));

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
