// A real process running compaction passes beside a write load, killed with
// SIGKILL at random moments: the next open finds every acknowledged memory
// with its text, every acknowledged forget still forgotten (purged or not),
// and indexes that agree with the records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <random>

#include "maintenance_test_util.h"

namespace tq::engine {
namespace {

using testing::key_n;

struct Ack {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t forgotten = 0;  // 0: none
  uint64_t done = 0;
};

// The child: commits groups (announced before, acknowledged after), forgets
// earlier memories with a deletion time past the retention so that passes
// purge them, and runs a pass over every sealed segment after each group.
[[noreturn]] void run_child(const fs::path& dir, uint64_t first, uint64_t seed, int ack_fd) {
  auto opened = open_store(dir, testing::fixed_embedder());
  if (!opened.ok()) ::_exit(3);
  SharedStore shared(std::move(opened).value(), false);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> written;
  std::atomic<bool> stop{false};
  const uint64_t long_ago = base::now_unix_ms() - 40 * testing::kDayMs;
  for (uint64_t n = first;;) {
    Ack ack{n, 1 + rng() % 6, 0, 0};
    store::GroupBuilder group;
    for (uint64_t i = 0; i < ack.count; ++i)
      group.add(store::record_type::kMemory, key_n(n + i), testing::memory_body(testing::plain_memory(n + i)));
    if (!written.empty() && rng() % 2 == 0) {
      ack.forgotten = written[rng() % written.size()];
      group.add(store::record_type::kMemory, key_n(ack.forgotten), testing::forgotten_body(ack.forgotten, long_ago));
    }
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
    {
      HeldStoreGuard held = shared.blocking_write_as(HolderKind::named("remember"));
      if (!held->commit_and_index(std::move(group)).ok()) ::_exit(4);
      if (!held->writer().force_roll().ok()) ::_exit(6);
    }
    for (uint64_t i = 0; i < ack.count; ++i) written.push_back(n + i);
    n += ack.count;
    ack.done = 1;
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
    CompactionPassOptions options;
    if (rng() % 2) options.settings = store::CompactionSettings{};
    if (!Store::compaction_pass(shared, options, stop).ok()) ::_exit(7);
  }
}

TEST(CompactionCrashTest, KilledDuringPassesLosesNothingAndBringsNothingBack) {
  testing::TempDir dir;
  std::mt19937_64 rng(20261217);
  std::map<uint64_t, bool> acknowledged;  // key number -> still live
  uint64_t next = 1;
  int mid_pass = 0;  // rounds killed while a pass had unpublished output

  for (int round = 0; round < 16; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t seed = rng();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_child(dir.path(), next, seed, fds[1]);
    }
    ::close(fds[1]);
    std::optional<Ack> in_flight;
    auto apply = [&](const Ack& ack) {
      next = std::max(next, ack.first + ack.count);
      if (!ack.done) {
        in_flight = ack;
        return;
      }
      in_flight.reset();
      for (uint64_t i = 0; i < ack.count; ++i) acknowledged[ack.first + i] = true;
      if (ack.forgotten) acknowledged[ack.forgotten] = false;
    };
    // Waits for some acknowledged groups, then kills at a random moment of
    // the pass that follows.
    const uint64_t wanted = 2 * (1 + rng() % 8);
    Ack ack;
    for (uint64_t seen = 0; seen < wanted && ::read(fds[0], &ack, sizeof ack) == sizeof ack; ++seen) apply(ack);
    ::usleep(static_cast<useconds_t>(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &ack, sizeof ack) == sizeof ack) apply(ack);
    ::close(fds[0]);

    mid_pass += !testing::names_with_suffix(dir.path(), ".compaction-intent").empty();
    auto s = testing::open_or_die(dir.path());
    ASSERT_TRUE(s);
    for (const auto& [n, live] : acknowledged) {
      auto entry = s->key_index().get(key_n(n));
      ASSERT_TRUE(entry) << "memory " << n << " is missing after round " << round;
      if (in_flight && in_flight->forgotten == n) {
        acknowledged[n] = !entry->deleted;
        continue;
      }
      EXPECT_EQ(!entry->deleted, live) << "memory " << n << " after round " << round;
      if (live) EXPECT_EQ(testing::text_of_key(*s, key_n(n)), testing::live_text(n)) << n;
    }
    if (in_flight) {
      size_t present = 0;
      for (uint64_t i = 0; i < in_flight->count; ++i) present += s->key_index().get(key_n(in_flight->first + i)) ? 1 : 0;
      EXPECT_TRUE(present == 0 || present == in_flight->count) << present << " of " << in_flight->count;
      for (uint64_t i = 0; i < in_flight->count && present; ++i) acknowledged[in_flight->first + i] = true;
    }
    testing::expect_indexes_agree(*s);
    EXPECT_TRUE(testing::names_with_suffix(dir.path(), ".tqseg").size() < 200u);
  }
  EXPECT_FALSE(acknowledged.empty());
  ::testing::Test::RecordProperty("killed_mid_pass", mid_pass);
  std::cerr << "rounds killed with a pass's output unpublished: " << mid_pass << "\n";
}

}  // namespace
}  // namespace tq::engine
