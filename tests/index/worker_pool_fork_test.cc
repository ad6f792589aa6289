// A process forked while the shared pool's helpers take and finish jobs in
// its parent (the crash tests fork their writers so) runs its own jobs: no
// lock a parent's thread held at the fork stays held in the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "workers/worker_pool.h"

namespace tq::workers {
namespace {

// The child's exit status, or -1 when it had not exited by the deadline
// (it is killed then).
int wait_for_child(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(WorkerPoolFork, AChildForkedWhileTheHelpersWorkRunsItsOwnJobs) {
  WorkerPool& pool = WorkerPool::shared();
  if (pool.parallelism() < 2) GTEST_SKIP() << "one usable core: the pool has no helpers";
  std::atomic<bool> stop{false};
  // Tiny jobs back to back keep the helpers taking the queue's lock.
  std::thread busy([&] {
    while (!stop.load()) pool.run(4 * pool.parallelism(), [](size_t) {});
  });
  int stuck = 0, wrong = 0;
  for (int fork_n = 0; fork_n < 300; ++fork_n) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<size_t> sum{0};
      WorkerPool::shared().run(8, [&](size_t k) { sum += k; });
      ::_exit(sum.load() == 28 ? 0 : 1);
    }
    const int status = wait_for_child(pid, std::chrono::seconds(30));
    stuck += status == -1;
    wrong += status > 0;
    if (stuck || wrong) break;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(stuck, 0) << "a forked child's job never started";
  EXPECT_EQ(wrong, 0) << "a forked child's job gave a wrong sum";
}

}  // namespace
}  // namespace tq::workers
