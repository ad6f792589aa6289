// Runs a program as a child process and measures it from outside: its
// wall-clock time, its exit code, the peak resident memory the kernel
// counted for it alone, and what it printed. For figures that must not
// include this process's own memory (an open's peak) and for floors measured
// with a standard tool (`cat` of the same files). Header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace tq::bench {

struct ChildRun {
  bool started = false;
  int code = -1;  // -1: killed by a signal
  double ms = 0;
  long peak_kib = 0;
  std::string out;  // standard output; empty when discarded
};

// Runs argv[0] (looked up on PATH) with the rest as arguments. Standard
// output is kept when `keep_output`, else sent to /dev/null.
inline ChildRun run_child(const std::vector<std::string>& argv, bool keep_output) {
  ChildRun run;
  int fds[2] = {-1, -1};
  if (keep_output && ::pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keep_output) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const bool spawned = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (keep_output) ::close(fds[1]);
  if (!spawned) {
    if (keep_output) ::close(fds[0]);
    return run;
  }
  run.started = true;
  if (keep_output) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kib = usage.ru_maxrss;
  return run;
}

}  // namespace tq::bench
