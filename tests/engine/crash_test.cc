// A real writer process killed with SIGKILL at random points of a write load:
// the next open finds every memory whose commit was acknowledged (and every
// acknowledged forget), and its indexes agree with its records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "engine_test_util.h"

namespace tq::engine {
namespace {

using testing::key_n;

// A group the writer is about to commit (done false) or has committed and
// indexed (done true).
struct Ack {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t forgotten = 0;  // 0: none
  uint64_t done = 0;
};

std::string text_of(uint64_t n) { return testing::plain_memory(n).text; }

// The child: opens the store and commits groups of memories starting at
// `first`, sometimes forgetting one it wrote before. It announces each group
// on `ack_fd` before committing it and acknowledges it once its commit and
// indexing returned.
[[noreturn]] void run_writer(const fs::path& dir, uint64_t first, uint64_t seed, int ack_fd) {
  auto opened = open_store(dir, testing::fixed_embedder());
  if (!opened.ok()) ::_exit(3);
  Store& s = **opened;
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> written;
  for (uint64_t n = first;;) {
    Ack ack{n, 1 + rng() % 4, 0};
    store::GroupBuilder group;
    for (uint64_t i = 0; i < ack.count; ++i)
      group.add(store::record_type::kMemory, key_n(n + i), testing::memory_body(testing::plain_memory(n + i)));
    if (!written.empty() && rng() % 3 == 0) {
      ack.forgotten = written[rng() % written.size()];
      group.add(store::record_type::kMemory, key_n(ack.forgotten), testing::tombstone_body());
    }
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
    if (!s.commit_and_index(std::move(group)).ok()) ::_exit(4);
    for (uint64_t i = 0; i < ack.count; ++i) written.push_back(n + i);
    n += ack.count;
    ack.done = 1;
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(5);
  }
}

TEST(CrashTest, KilledWriterLosesNoAcknowledgedMemory) {
  testing::TempDir dir;
  std::mt19937_64 rng(20250101);
  std::map<uint64_t, bool> acknowledged;  // key number -> still live
  uint64_t next = 1;

  for (int round = 0; round < 10; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t seed = rng();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_writer(dir.path(), next, seed, fds[1]);
    }
    ::close(fds[1]);
    const uint64_t wanted = 1 + rng() % 50;
    // The group announced but not acknowledged when the writer died may or
    // may not have been committed.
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
    Ack ack;
    for (uint64_t seen = 0; seen < wanted && ::read(fds[0], &ack, sizeof ack) == sizeof ack; ++seen) apply(ack);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &ack, sizeof ack) == sizeof ack) apply(ack);
    ::close(fds[0]);

    auto s = testing::open_or_die(dir.path());
    ASSERT_TRUE(s);
    for (const auto& [n, live] : acknowledged) {
      auto entry = s->key_index().get(key_n(n));
      ASSERT_TRUE(entry) << "memory " << n << " is missing after round " << round;
      if (in_flight && in_flight->forgotten == n) {
        // Its forget was in flight: either state is right, and the next
        // round starts from what is on disk.
        acknowledged[n] = !entry->deleted;
        continue;
      }
      EXPECT_EQ(!entry->deleted, live) << "memory " << n;
      if (!live) continue;
      auto record = s->read_record(*entry);
      ASSERT_TRUE(record.ok()) << record.error().to_string();
      EXPECT_EQ(decode_text_section(store::as_data(record->body)->sections), text_of(n));
    }
    if (in_flight) {
      // All of the in-flight group or none of it.
      size_t present = 0;
      for (uint64_t i = 0; i < in_flight->count; ++i) present += s->key_index().get(key_n(in_flight->first + i)) ? 1 : 0;
      EXPECT_TRUE(present == 0 || present == in_flight->count) << present << " of " << in_flight->count;
      for (uint64_t i = 0; i < in_flight->count && present; ++i) acknowledged[in_flight->first + i] = true;
    }
    testing::expect_indexes_agree(*s);
    EXPECT_TRUE(s->degraded_reasons().empty() || !s->recovery_losses().empty());
  }
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
}  // namespace tq::engine
