// Crash tests' child processes: fork a writer that reports its progress as
// fixed-size messages on a pipe, kill it with SIGKILL after some messages
// (or let it die by itself), and hand every message it got out before it
// died to the test, so the test knows what was acknowledged when it reopens.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace tq::testing {

struct KillPlan {
  // Messages to read before the kill; the rest are read after it.
  uint64_t wanted = std::numeric_limits<uint64_t>::max();
  // A pause between the last wanted message and the kill, to land the kill
  // at a random moment of what the child does next.
  useconds_t delay_us = 0;
  // False: the child is expected to kill itself (and reading waits for it).
  bool kill = true;
};

// Runs `child(write_fd)` in a forked process (it must never return; if it
// does, the process exits 0), feeds each `Message` it writes to `seen`, kills
// it as `plan` says and reaps it. Fails unless the child died of a signal,
// which catches a writer that stopped by itself on an error of its own.
template <typename Message>
::testing::AssertionResult run_killed_child(const std::function<void(int write_fd)>& child,
                                            const std::function<void(const Message&)>& seen, const KillPlan& plan) {
  int fds[2];
  if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return ::testing::AssertionFailure() << "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  Message message{};
  for (uint64_t read = 0; read < plan.wanted && ::read(fds[0], &message, sizeof message) == sizeof message; ++read)
    seen(message);
  if (plan.delay_us) ::usleep(plan.delay_us);
  if (plan.kill) ::kill(pid, SIGKILL);
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, 0);
  while (::read(fds[0], &message, sizeof message) == sizeof message) seen(message);
  ::close(fds[0]);
  if (reaped != pid) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFSIGNALED(status))
    return ::testing::AssertionFailure() << "the child stopped by itself with " << WEXITSTATUS(status);
  return ::testing::AssertionSuccess();
}

}  // namespace tq::testing
