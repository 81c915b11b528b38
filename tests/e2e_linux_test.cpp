// A Linux release tarball, unpacked into an empty root: a folder holding the tarball's folder,
// the music files and the folders the runs are made from, and nothing else (no /lib, no /usr).
// There its GR_MUSIC, run by its path by an unprivileged user from a folder of their own (the
// aarch64 one through qemu-user's binfmt_misc registration), must write the same files, print
// the same text and end with the same status as the native tool of this build, for every
// format and every refusal. The tarball is named by GR_MUSIC_LINUX_TARBALL. Where its Ogg files
// cannot be the native tool's (aarch64's libvorbis computes otherwise), GR_MUSIC_LINUX_OGG_TOOL
// names the GR_MUSIC they are held to instead: one of that architecture linked against its
// Debian shared libraries, run under qemu-user.
//
// Where the empty root cannot be entered (no chroot, no unprivileged user namespaces) or an
// aarch64 program cannot run in it (no binfmt_misc registration with the F flag), every test
// says why and is skipped, and the run ends with E2E_SKIP_STATUS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// The unprivileged user the runs are made as, when the test runs as root: "nobody".
constexpr const char* kRunUid = "65534";
constexpr const char* kRunGid = "65534";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "GR_MUSIC-1.1-linux-x86_64" of ".../GR_MUSIC-1.1-linux-x86_64.tar.gz".
std::string folder_name(const std::string& tarball) {
  std::string name = tarball.substr(tarball.rfind('/') + 1);
  const std::string suffix = ".tar.gz";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

std::string architecture(const std::string& folder) { return folder.substr(folder.rfind('-') + 1); }

bool is_root() { return geteuid() == 0; }

// Why a program of `arch` cannot run in an empty root on this machine, or "".
std::string why_architecture_cannot_run(const std::string& arch) {
#if defined(__x86_64__)
  const std::string native = "x86_64";
#elif defined(__aarch64__)
  const std::string native = "aarch64";
#else
  const std::string native = "";
#endif
  if (arch == native) return "";
  // The interpreter must be opened when it is registered (flag F): in the empty root there is
  // no qemu to open.
  const std::string registration = "/proc/sys/fs/binfmt_misc/qemu-" + arch;
  if (!file_exists(registration)) {
    return "no binfmt_misc registration " + registration + " to run " + arch +
           " programs (qemu-user-static, with /proc/sys/fs/binfmt_misc mounted)";
  }
  const std::string text = read_file(registration);
  const size_t flags = text.find("\nflags: ");
  const std::string flag_line =
      flags == std::string::npos ? ""
                                 : text.substr(flags + 8, text.find('\n', flags + 1) - flags - 8);
  if (text.compare(0, 7, "enabled") != 0 || flag_line.find('F') == std::string::npos) {
    return registration + " is not enabled with the F flag, which a chroot needs";
  }
  return "";
}

// The command that runs `program` (a path inside the root) with `args`, in the root, from the
// folder `wd` (a path inside the root), as an unprivileged user.
std::vector<std::string> in_root(const std::string& root, const std::string& wd,
                                 const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> command{"--root=" + root, "--wd=" + wd};
  if (is_root()) {
    command.insert(command.end(),
                   {std::string("--setuid=") + kRunUid, std::string("--setgid=") + kRunGid});
  } else {
    // A user namespace that maps this user to itself: the program runs without capabilities,
    // so a folder this user may not write stays unwritable.
    command.insert(command.end(), {"--map-user=" + std::to_string(geteuid()),
                                   "--map-group=" + std::to_string(getegid()), "--mount"});
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// A tool outside the root, run as the same user, from `dir`.
ToolRun run_outside(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& dir) {
  if (!is_root()) return run_program(tool, args, dir);
  std::vector<std::string> command{std::string("--reuid=") + kRunUid,
                                   std::string("--regid=") + kRunGid, "--clear-groups", tool};
  command.insert(command.end(), args.begin(), args.end());
  return run_program(SETPRIV, command, dir);
}

// A folder the runs' user owns (writable) or not (unwritable).
void make_folder(const std::string& path, bool writable) {
  ASSERT_EQ(mkdir(path.c_str(), writable ? 0755 : 0555), 0) << path;
  if (writable && is_root()) {
    ASSERT_EQ(chown(path.c_str(), std::stoi(kRunUid), std::stoi(kRunGid)), 0) << path;
  }
}

// The reference music file, and a wrong one.
void put_music(const std::string& dir) {
  const std::string music = read_file(REFERENCE_MUSIC);
  ASSERT_FALSE(music.empty()) << REFERENCE_MUSIC;
  write_file(dir + "/music.dat", music);
  write_file(dir + "/wrong.dat", "Not the game's music file.\n");
  chmod((dir + "/music.dat").c_str(), 0644);
  chmod((dir + "/wrong.dat").c_str(), 0644);
}

// The two places the runs are made from, built once: the empty root with the unpacked
// tarball, and a folder of the same shape for the native tool. Each holds music.dat, wrong.dat
// and a folder per run; the runs name the music by the same relative paths, so the messages
// that quote a path are the same.
struct Places {
  ScratchDir scratch;
  std::string root, native, folder, program, skip_reason;
  bool ready = false;
};

Places* places = nullptr;

void make_places() {
  places = new Places();
  Places& p = *places;
  const std::string tarball = environment("GR_MUSIC_LINUX_TARBALL");
  ASSERT_FALSE(tarball.empty()) << "GR_MUSIC_LINUX_TARBALL names no tarball";
  ASSERT_TRUE(file_exists(tarball)) << tarball;
  p.folder = folder_name(tarball);
  p.program = "../" + p.folder + "/GR_MUSIC";
  // The scratch folder is the test's own (mode 0700): the runs' user must pass through it.
  ASSERT_EQ(chmod(p.scratch.dir.c_str(), 0755), 0);
  p.root = p.scratch.path("root");
  p.native = p.scratch.path("native");
  ASSERT_EQ(mkdir(p.root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(p.native.c_str(), 0755), 0);
  const ToolRun unpack = run_program(TAR_PROGRAM, {"-xzf", tarball}, p.root);
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  ASSERT_EQ(list_dir(p.root), std::vector<std::string>{p.folder})
      << "the tarball holds one folder, " << p.folder;
  put_music(p.root);
  put_music(p.native);
  for (const std::string& dir : {p.root, p.native}) {
    for (const char* run : {"wav", "ogg", "mp3", "errors"}) make_folder(dir + "/" + run, true);
    make_folder(dir + "/locked", false);
  }

  p.ready = true;
  p.skip_reason = why_architecture_cannot_run(architecture(p.folder));
  if (!p.skip_reason.empty()) return;
  // Can this machine enter the root at all? unshare says why not on its standard error. That it
  // cannot execute the program, once in the root, is the program's fault, not the machine's.
  const ToolRun probe =
      run_program(UNSHARE_PROGRAM, in_root(p.root, "/errors", p.program, {}), p.root);
  if (probe.err.rfind("unshare:", 0) == 0 &&
      probe.err.find("failed to execute") == std::string::npos) {
    p.skip_reason = "the empty root cannot be entered here (" +
                    std::string(is_root() ? "chroot" : "unprivileged user namespaces") +
                    "): " + probe.err;
  }
}

class LinuxTarball : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (places == nullptr) make_places();
  }
  void SetUp() override {
    ASSERT_NE(places, nullptr);
    ASSERT_TRUE(places->ready) << "the empty root was not made";
    if (!places->skip_reason.empty()) GTEST_SKIP() << places->skip_reason;
  }
  static ToolRun run_in_root(const std::string& wd, const std::vector<std::string>& args) {
    return run_program(UNSHARE_PROGRAM, in_root(places->root, wd, places->program, args),
                       places->root);
  }
  static ToolRun run_beside(const std::string& wd, const std::vector<std::string>& args,
                            const std::string& tool = GR_MUSIC_EXE) {
    return run_outside(tool, args, places->native + wd);
  }
};

::testing::AssertionResult same_run(const ToolRun& tarball, const ToolRun& native) {
  if (tarball.status != native.status) {
    return ::testing::AssertionFailure() << "status " << tarball.status << ", the native tool's "
                                         << native.status << "; standard error: " << tarball.err;
  }
  if (tarball.err != native.err) {
    return ::testing::AssertionFailure() << "standard error \"" << tarball.err
                                         << "\", the native tool's \"" << native.err << "\"";
  }
  return same_text(tarball.out, native.out);
}

class LinuxTarballFormat : public LinuxTarball,
                           public ::testing::WithParamInterface<std::string> {};

// Every format: the same console text, status, file names and bytes (Ogg: every page but its
// serial number and checksum) as the native tool (Ogg: GR_MUSIC_LINUX_OGG_TOOL, if named).
TEST_P(LinuxTarballFormat, WritesWhatTheNativeToolWrites) {
  if (!tool_accepts_reference_music()) GTEST_SKIP() << "built for another music.dat";
  const std::string format = GetParam();
  const std::string wd = "/" + format;
  std::string reference = GR_MUSIC_EXE;
  if (format == "ogg" && !environment("GR_MUSIC_LINUX_OGG_TOOL").empty()) {
    reference = environment("GR_MUSIC_LINUX_OGG_TOOL");
  }
  const ToolRun tarball = run_in_root(wd, {format, "../music.dat"});
  const ToolRun native = run_beside(wd, {format, "../music.dat"}, reference);
  ASSERT_EQ(native.status, 0) << native.out << native.err;
  EXPECT_TRUE(same_run(tarball, native));
  EXPECT_TRUE(same_text(tarball.out, full_run_transcript("." + format)));

  const std::string written = places->root + wd;
  const std::string expected = places->native + wd;
  ASSERT_EQ(list_dir(written), list_dir(expected));
  EXPECT_EQ(list_dir(written).size(), 11u);
  for (const std::string& name : list_dir(expected)) {
    std::string bytes = read_file(written + "/" + name);
    std::string native_bytes = read_file(expected + "/" + name);
    if (format == "ogg" && name != "Vestrane - Gloamreach.m3u") {
      bytes = without_serial_numbers(bytes);
      native_bytes = without_serial_numbers(native_bytes);
    }
    EXPECT_TRUE(bytes == native_bytes)
        << name << ": " << bytes.size() << " bytes, the native tool's " << native_bytes.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LinuxTarballFormat, ::testing::Values("wav", "ogg", "mp3"));

struct Refusal {
  const char* name;
  const char* wd;
  std::vector<std::string> args;
  int status;  // the native tool's, so a refusal that changed shows here too
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class LinuxTarballRefusal : public LinuxTarball, public ::testing::WithParamInterface<Refusal> {};

// Every refusal: the same message and status as the native tool, and no file written.
TEST_P(LinuxTarballRefusal, AsTheNativeTool) {
  const Refusal& refusal = GetParam();
  const ToolRun tarball = run_in_root(refusal.wd, refusal.args);
  const ToolRun native = run_beside(refusal.wd, refusal.args);
  EXPECT_EQ(native.status, refusal.status) << native.out;
  EXPECT_TRUE(same_run(tarball, native));
  EXPECT_TRUE(list_dir(places->root + refusal.wd).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LinuxTarballRefusal,
    ::testing::Values(Refusal{"no_arguments", "/errors", {}, 255},
                      Refusal{"invalid_format", "/errors", {"flac", "../music.dat"}, 1},
                      Refusal{"missing_file", "/errors", {"wav", "../missing/music.dat"}, 255},
                      Refusal{"wrong_file", "/errors", {"wav", "../wrong.dat"}, 255},
                      Refusal{"folder_it_cannot_write", "/locked", {"wav", "../music.dat"}, 255}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace

// Skipped tests end the run with E2E_SKIP_STATUS, so that ctest counts it as skipped, never
// as passed.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
  delete places;
  if (result != 0 || skipped == 0) return result;
  std::printf("%d tests skipped\n", skipped);
  return E2E_SKIP_STATUS;
}
