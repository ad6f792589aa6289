// A real writer process killed with SIGKILL at random points of a write load:
// the next open finds every memory whose commit was acknowledged (and every
// acknowledged forget), and its indexes agree with its records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "acknowledged_memories.h"
#include "common/killed_child.h"
#include "engine_test_util.h"
#include "engine/store_test_peer.h"

namespace tq::engine {
namespace {

using testing::GroupAck;
using testing::key_n;

// The child: opens the store and commits groups of memories starting at
// `first`, sometimes forgetting one it wrote before. It announces each group
// on `ack_fd` before committing it and acknowledges it once its commit and
// indexing returned.
[[noreturn]] void run_writer(const fs::path& dir, uint64_t first, uint64_t seed, int ack_fd) {
  auto opened = open_store(dir, testing::fixed_embedder(), default_environment());
  if (!opened.ok()) ::_exit(3);
  Store& s = **opened;
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> written;
  for (uint64_t n = first;;) {
    GroupAck ack{n, 1 + rng() % 4, 0};
    store::GroupBuilder group;
    for (uint64_t i = 0; i < ack.count; ++i)
      group.add(store::record_type::kMemory, key_n(n + i), testing::memory_body(testing::plain_memory(n + i)));
    if (!written.empty() && rng() % 3 == 0) {
      ack.forgotten = written[rng() % written.size()];
      group.add(store::record_type::kMemory, key_n(ack.forgotten), testing::tombstone_body());
    }
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
    if (!StoreTestPeer(s).commit(std::move(group)).ok()) ::_exit(4);
    for (uint64_t i = 0; i < ack.count; ++i) written.push_back(n + i);
    n += ack.count;
    ack.done = 1;
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
  }
}

TEST(CrashTest, KilledWriterLosesNoAcknowledgedMemory) {
  testing::TempDir dir;
  std::mt19937_64 rng(20250101);
  testing::AcknowledgedMemories acknowledged;

  for (int round = 0; round < 10; ++round) {
    const uint64_t seed = rng();
    const uint64_t wanted = 1 + rng() % 50;
    const uint64_t first = acknowledged.next();
    ASSERT_TRUE(tq::testing::run_killed_child<GroupAck>(
        [&](int fd) { run_writer(dir.path(), first, seed, fd); },
        [&](const GroupAck& ack) { acknowledged.note(ack); }, {.wanted = wanted}));

    auto s = testing::open_or_die(dir.path());
    ASSERT_TRUE(s);
    ASSERT_NO_FATAL_FAILURE(acknowledged.expect_on(*s, round));
    testing::expect_indexes_agree(*s);
    EXPECT_TRUE(s->properties().degraded_reasons().empty() || !engine::StoreTestPeer(*s).recovery_losses().empty());
  }
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
}  // namespace tq::engine
