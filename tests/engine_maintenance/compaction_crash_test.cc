// A real process running compaction passes beside a write load, killed with
// SIGKILL at random moments: the next open finds every acknowledged memory
// with its text, every acknowledged forget still forgotten (purged or not),
// and indexes that agree with the records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <random>

#include "common/killed_child.h"
#include "engine/acknowledged_memories.h"
#include "engine/store_test_peer.h"
#include "maintenance_test_util.h"

namespace tq::engine {
namespace {

using testing::GroupAck;
using testing::key_n;

// The child: commits groups (announced before, acknowledged after), forgets
// earlier memories with a deletion time past the retention so that passes
// purge them, and runs a pass over every sealed segment after each group.
[[noreturn]] void run_child(const fs::path& dir, uint64_t first, uint64_t seed, int ack_fd) {
  auto opened = open_store(dir, testing::fixed_embedder(), default_environment());
  if (!opened.ok()) ::_exit(3);
  SharedStore shared(std::move(opened).value(), false);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> written;
  std::atomic<bool> stop{false};
  const uint64_t long_ago = base::now_unix_ms() - 40 * testing::kDayMs;
  for (uint64_t n = first;;) {
    GroupAck ack{n, 1 + rng() % 6, 0, 0};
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
      if (!StoreTestPeer(*held).commit(std::move(group)).ok()) ::_exit(4);
      if (!StoreTestPeer(*held).writer().force_roll().ok()) ::_exit(6);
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
  testing::AcknowledgedMemories acknowledged;
  int mid_pass = 0;  // rounds killed while a pass had unpublished output

  for (int round = 0; round < 16; ++round) {
    const uint64_t seed = rng();
    // Waits for some acknowledged groups, then kills at a random moment of
    // the pass that follows.
    tq::testing::KillPlan plan;
    plan.wanted = 2 * (1 + rng() % 8);
    plan.delay_us = static_cast<useconds_t>(rng() % 20000);
    const uint64_t first = acknowledged.next();
    ASSERT_TRUE(tq::testing::run_killed_child<GroupAck>(
        [&](int fd) { run_child(dir.path(), first, seed, fd); },
        [&](const GroupAck& ack) { acknowledged.note(ack); }, plan));

    mid_pass += !testing::names_with_suffix(dir.path(), ".compaction-intent").empty();
    auto s = testing::open_or_die(dir.path());
    ASSERT_TRUE(s);
    ASSERT_NO_FATAL_FAILURE(acknowledged.expect_on(*s, round));
    testing::expect_indexes_agree(*s);
    EXPECT_TRUE(testing::names_with_suffix(dir.path(), ".tqseg").size() < 200u);
  }
  EXPECT_FALSE(acknowledged.empty());
  ::testing::Test::RecordProperty("killed_mid_pass", mid_pass);
  std::cerr << "rounds killed with a pass's output unpublished: " << mid_pass << "\n";
}

}  // namespace
}  // namespace tq::engine
