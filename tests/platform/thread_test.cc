/*
 * Checks that lowering a thread's CPU and I/O priority stays within that thread, that a restorable
 * lowering can be undone, and that thread names are cut to fit. Snapshots of the calling thread's
 * scheduling state, taken before and after the changes, are compared. The changes are made on
 * short-lived worker threads, so the thread that runs the tests keeps its own priority and name.
 */
#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/thread_name.h"
#include "platform/thread_priority.h"

namespace tq::platform {
namespace {

struct Snapshot {
  int policy;
  int nice;
  long io;
  bool operator==(const Snapshot&) const = default;
};

// Reads the calling thread's own state, so it must run on the thread under test. On Linux nice and
// I/O priority belong to a thread rather than the whole process, which is why both calls pass
// gettid() and not getpid().
Snapshot snapshot() {
  Snapshot s;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &s.policy, &param);
  s.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  s.io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, ::gettid());
  return s;
}

// The lowest of the best-effort class's eight levels, 0 to 7.
const long kBackgroundIo = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7);

TEST(ThreadPriority, BackgroundForTheRestOfTheThreadLeavesOtherThreadsAlone) {
  const Snapshot main_before = snapshot();
  std::thread worker([] {
    auto saved = lower_thread_priority(BackgroundScope::kUntilThreadEnds);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_TRUE(saved->cpu_lowered);
    EXPECT_TRUE(saved->io_lowered);
    Snapshot now = snapshot();
    // SCHED_IDLE, or nice 19 where a sandbox forbids scheduler changes.
    EXPECT_TRUE(now.policy == SCHED_IDLE || now.nice == 19) << now.policy << " " << now.nice;
    EXPECT_EQ(now.io, kBackgroundIo);
  });
  worker.join();
  // Compared on the main thread after join, so a change that reached the whole process would show
  // here.
  EXPECT_EQ(snapshot(), main_before);
}

TEST(ThreadPriority, RestorableLoweringComesBackExactly) {
  std::thread worker([] {
    const Snapshot before = snapshot();
    auto saved = lower_thread_priority(BackgroundScope::kRestorable);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    Snapshot during = snapshot();
    EXPECT_TRUE(saved->io_lowered);
    EXPECT_EQ(during.io, kBackgroundIo);
    // The CPU part is taken only where this thread may undo it.
    if (saved->cpu_lowered) {
      EXPECT_TRUE(during.policy == SCHED_IDLE || during.nice == 19);
    } else {
      EXPECT_EQ(during.policy, before.policy);
      EXPECT_EQ(during.nice, before.nice);
    }
    auto restored = restore_thread_priority(*saved);
    EXPECT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_EQ(snapshot(), before);
  });
  worker.join();
}

TEST(ThreadName, NamesAreFittedToFifteenBytes) {
  struct Case {
    const char* given;
    const char* fitted;
  };
  // tavelquorn-watcher-thread first becomes tq-watcher-thread, 17 bytes, and is then cut to 15.
  for (const Case& c : {
           Case{"tavelquorn-embed-query", "tq-embed-query"},
           Case{"tavelquorn-embed-doc", "tq-embed-doc"},
           Case{"tavelquorn-sync", "tavelquorn-sync"},  // fits: left whole
           Case{"short", "short"},
           Case{"exactly-15-byte", "exactly-15-byte"},
           Case{"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno"},
           // A two-byte character across the limit is dropped whole.
           Case{"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
           Case{"tavelquorn-watcher-thread", "tq-watcher-thre"},
       }) {
    EXPECT_EQ(fit_thread_name(c.given), c.fitted) << c.given;
  }
}

TEST(ThreadName, TheCallingThreadIsNamed) {
  std::thread worker([] {
    ASSERT_TRUE(set_current_thread_name("tavelquorn-embed-save").ok());
    auto name = current_thread_name();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "tq-embed-save");
  });
  worker.join();
}

}  // namespace
}  // namespace tq::platform
