// The embedding contexts' thread count, in a program of its own: the count
// is read once per process.
#include <sched.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "models/model_settings.h"

namespace tq::models {
namespace {

// Pins the process to its first allowed processor, sets `setting` as
// TAVELQUORN_EMBED_THREADS (none: unset) and exits with the count. An
// ordinary exit, so the folders the program made at its start go with it.
[[noreturn]] void exit_with_embed_threads_on_one_processor(const char* setting) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) std::exit(100);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) std::exit(101);
  if (setting) {
    ::setenv("TAVELQUORN_EMBED_THREADS", setting, 1);
  } else {
    ::unsetenv("TAVELQUORN_EMBED_THREADS");
  }
  std::exit(static_cast<int>(embed_thread_count()));
}

// Each count is taken in a program started afresh (the death test's own
// run of this program), not in a fork: a fork inherits the count an earlier
// case of this program may have read already.
TEST(EmbedThreadCount, FollowsTheProcessorsThisProcessMayRunOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_embed_threads_on_one_processor(nullptr), ::testing::ExitedWithCode(1), "")
      << "a process pinned to one processor";
  EXPECT_EXIT(exit_with_embed_threads_on_one_processor("6"), ::testing::ExitedWithCode(6), "")
      << "a setting holds however the process is pinned";
}

TEST(EmbedThreadCount, ByProcessorCount) {
  const struct {
    unsigned processors;
    uint32_t threads;
  } cases[] = {{0, 2}, {1, 1}, {2, 2}, {7, 2}, {8, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(embed_threads_for_processors(c.processors), c.threads) << c.processors;
}

}  // namespace
}  // namespace tq::models
