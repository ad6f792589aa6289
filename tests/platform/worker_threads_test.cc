// The set of worker threads a program waits for at quit: the stop reaches
// a thread waiting on its token, the wait ends as soon as the last thread
// does, a thread blocked past the bound is named and left, and nothing
// starts after the stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>

#include "platform/thread_name.h"
#include "platform/worker_threads.h"

namespace tq::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WorkerThreads, AThreadWaitingOnTheStopEndsAndIsWaitedFor) {
  WorkerThreads workers;
  std::latch named(1);
  std::string seen_name;
  std::atomic<bool> finished = false;
  ASSERT_TRUE(workers.start("tq-waiting", [&](std::stop_token stop) {
    auto name = current_thread_name();
    seen_name = name.ok() ? *name : "";
    named.count_down();
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, stop, [] { return false; });
    finished = true;
  }));
  named.wait();
  EXPECT_EQ(seen_name, "tq-waiting");
  EXPECT_EQ(workers.running(), std::vector<std::string>{"tq-waiting"});
  EXPECT_EQ(workers.stop_and_wait(seconds(60)), std::vector<std::string>{});
  EXPECT_TRUE(finished);
  EXPECT_TRUE(workers.running().empty());
  EXPECT_FALSE(workers.start("tq-late", [](std::stop_token) {}));
}

TEST(WorkerThreads, AThreadBlockedPastTheBoundIsLeftAndNamed) {
  WorkerThreads workers;
  std::latch started(1);
  std::latch released(1);
  ASSERT_TRUE(workers.start("tq-blocked", [&](std::stop_token) {
    started.count_down();
    released.wait();
  }));
  ASSERT_TRUE(workers.start("tq-quick", [](std::stop_token) {}));
  started.wait();
  EXPECT_EQ(workers.stop_and_wait(milliseconds(50)), std::vector<std::string>{"tq-blocked"});
  released.count_down();
  EXPECT_EQ(workers.stop_and_wait(seconds(60)), std::vector<std::string>{});
}

}  // namespace
}  // namespace tq::platform
