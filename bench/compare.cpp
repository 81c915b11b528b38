// Times a command against its peers, alternating them round by round, and
// prints median CPU and wall-time ratios and peak resident memory.
//
//   bench_compare JOB ROUNDS WORKDIR TOOL_LABEL TOOL_CMD [PEER_LABEL PEER_CMD]...
//
// Each command runs under /bin/sh -c in its own empty directory below WORKDIR,
// with standard output discarded. CPU time is user plus system time of the
// command and everything it waited for; memory is the largest resident set of
// any one of those processes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Command {
  std::string label;
  std::string shell;
  std::string dir;
};

struct Sample {
  double cpu_seconds;
  double wall_seconds;
  long max_rss_kib;
  int status;
};

Sample run_once(const Command& c) {
  std::error_code ignored;
  std::filesystem::remove_all(c.dir, ignored);
  std::filesystem::create_directories(c.dir);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(c.dir.c_str()) != 0) _exit(120);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", c.shell.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
          std::chrono::duration<double>(end - start).count(), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8 || (argc - 4) % 2 != 0) {
    std::fprintf(stderr,
                 "usage: bench_compare JOB ROUNDS WORKDIR TOOL_LABEL TOOL_CMD "
                 "PEER_LABEL PEER_CMD [PEER_LABEL PEER_CMD]...\n");
    return 2;
  }
  const std::string job = argv[1];
  const int rounds = std::atoi(argv[2]);
  const std::string workdir = argv[3];
  std::vector<Command> commands;
  for (int i = 4; i + 1 < argc; i += 2) {
    commands.push_back({argv[i], argv[i + 1], workdir + "/run" + std::to_string(commands.size())});
  }

  // samples[command][round]; one untimed warm-up of each fills the page cache.
  std::vector<std::vector<Sample>> samples(commands.size());
  for (const Command& c : commands) run_once(c);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < commands.size(); ++i) samples[i].push_back(run_once(commands[i]));
  }

  const auto& tool = samples[0];
  const int expected_status = tool[0].status;
  for (size_t i = 0; i < commands.size(); ++i) {
    for (const Sample& s : samples[i]) {
      if (i > 0 && s.status != 0) {
        std::fprintf(stderr, "%s: peer \"%s\" failed with status %d\n", job.c_str(),
                     commands[i].label.c_str(), s.status);
        return 1;
      }
      if (i == 0 && s.status != expected_status) {
        std::fprintf(stderr, "%s: the tool's status changed between rounds\n", job.c_str());
        return 1;
      }
    }
  }
  long tool_rss = 0;
  for (const Sample& s : tool) tool_rss = std::max(tool_rss, s.max_rss_kib);
  for (size_t i = 1; i < commands.size(); ++i) {
    std::vector<double> cpu_ratio, wall_ratio, peer_cpu, tool_cpu;
    long peer_rss = 0;
    for (int r = 0; r < rounds; ++r) {
      cpu_ratio.push_back(tool[r].cpu_seconds / samples[i][r].cpu_seconds);
      wall_ratio.push_back(tool[r].wall_seconds / samples[i][r].wall_seconds);
      tool_cpu.push_back(tool[r].cpu_seconds);
      peer_cpu.push_back(samples[i][r].cpu_seconds);
      peer_rss = std::max(peer_rss, samples[i][r].max_rss_kib);
    }
    std::printf("| %s | %s | %.3f | %.3f | %.3f | %.3f | %.1f | %.1f |\n", job.c_str(),
                commands[i].label.c_str(), median(cpu_ratio), median(wall_ratio), median(tool_cpu),
                median(peer_cpu), tool_rss / 1024.0, peer_rss / 1024.0);
    std::fflush(stdout);
  }
  std::error_code ignored;
  for (const Command& c : commands) std::filesystem::remove_all(c.dir, ignored);
  return 0;
}
