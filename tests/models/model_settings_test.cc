// The embedding contexts' thread count, in a child process of its own: the
// count is read once per process.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "models/model_settings.h"

namespace tq::models {
namespace {

// The count a fresh process sees when it may run on its first allowed
// processor alone, with `setting` as TAVELQUORN_EMBED_THREADS (none: unset).
int embed_threads_on_one_processor(const char* setting) {
  const pid_t child = ::fork();
  if (child == 0) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(100);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(101);
    if (setting) {
      ::setenv("TAVELQUORN_EMBED_THREADS", setting, 1);
    } else {
      ::unsetenv("TAVELQUORN_EMBED_THREADS");
    }
    ::_exit(static_cast<int>(embed_thread_count()));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(EmbedThreadCount, FollowsTheProcessorsThisProcessMayRunOn) {
  EXPECT_EQ(embed_threads_on_one_processor(nullptr), 1) << "a process pinned to one processor";
  EXPECT_EQ(embed_threads_on_one_processor("6"), 6) << "a setting holds however the process is pinned";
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
