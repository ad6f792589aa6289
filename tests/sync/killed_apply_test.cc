// A real process killed while it applies pulled entries: the store it
// leaves opens, its cursor names the last entry it finished, and pulling on
// from there brings it to the same state as a store that was never killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "common/killed_child.h"
#include "sync/round_steps.h"
#include "sync/sync_pair.h"

namespace tq::sync {
namespace {

using engine::testing::plain_memory;
using records::SyncOp;
using testing::key_n;

constexpr const char* kKilledAccount = "01JACCOUNT0000000000000000";
// Memories per entry; three entries make 360 keys, so applying one entry is many changes and not a
// single write.
constexpr uint64_t kPerEntry = 120;

// The child and the test both build their account here, so the second picks up the same folder and
// id that the first used.
account::Account killed_account_in(const fs::path& folder) {
  account::Account account;
  account.folder = folder;
  account.state.account_id = kKilledAccount;
  return account;
}

// Plays the part of a pull that resumes at a cursor: with seq 2 only the third entry is left, and
// with seq 3 the result is empty, which applying must accept as well.
PulledEntries entries_after(const std::vector<PulledEntry>& all, int64_t seq) {
  PulledEntries pulled;
  for (const PulledEntry& entry : all)
    if (entry.seq > seq) pulled.entries.push_back(entry);
  return pulled;
}

class KilledApply : public testing::SyncPair {
 protected:
  engine::StoreEnvironment env() {
    engine::StoreEnvironment h = engine::default_environment();
    // Both the child and the reopening test use this environment; with the opener in place the
    // store carries sync state, where the cursor is recorded.
    h.open_sync_state = sync_state_opener(clock_.clock());
    return h;
  }

  // Applies one entry at a time, reporting each entry's seq once it is
  // recorded, then waits to be killed.
  [[noreturn]] void apply_until_killed(const std::vector<PulledEntry>& all, int report_fd) {
    auto opened = engine::open_store(there_dir_.path(), embedder_, env());
    // _exit ends the child without destructors or exit handlers, and the different codes tell
    // which step failed.
    if (!opened.ok()) ::_exit(2);
    engine::SharedStore shared(std::move(opened).value(), false);
    account::Account account = killed_account_in(account_dir_.path());
    SyncPosition position;
    position.account_id = kKilledAccount;
    for (const PulledEntry& entry : all) {
      // A batch of one entry lets each report follow exactly one finished entry.
      PulledEntries one;
      one.entries = {entry};
      if (!apply_pulled_entries(account, shared, position, one).ok()) ::_exit(3);
      const int64_t seq = entry.seq;
      // Written only after the entry was applied, so the reported number is a lower bound: a kill
      // between the two leaves the store one entry ahead of the report.
      if (::write(report_fd, &seq, sizeof seq) != sizeof seq) ::_exit(4);
    }
    // pause can return after a handled signal, hence the loop. Leaving the function would close
    // the store in the ordinary way and spoil the test.
    for (;;) ::pause();
  }

  testing::TempDir account_dir_;
};

TEST_F(KilledApply, PullingOnAfterTheKillConverges) {
  for (uint64_t n = 1; n <= 3 * kPerEntry; ++n) here().memory(n, plain_memory(n));
  const std::vector<SyncOp> base = here().base();
  std::vector<PulledEntry> all;
  for (int64_t e = 0; e < 3; ++e) {
    PulledEntry entry;
    entry.seq = e + 1;
    entry.roster_seq = 1;
    entry.hash.fill(static_cast<uint8_t>(e + 1));
    // Consecutive slices without overlap: the entry with e = 1 takes operations 120 to 239.
    entry.ops.assign(base.begin() + e * kPerEntry, base.begin() + (e + 1) * kPerEntry);
    all.push_back(std::move(entry));
  }
  there_.reset();  // the child owns the folder until it dies

  // The delays, in microseconds, let the kill land at different points of the work. Later rounds
  // start from the store the earlier ones left, while the child begins again at the first entry,
  // so operations already applied must be harmless when repeated.
  for (useconds_t delay : {0u, 3000u, 20000u}) {
    SCOPED_TRACE(delay);
    int64_t reported = 0;
    ASSERT_TRUE(tq::testing::run_killed_child<int64_t>(
        [&](int fd) { apply_until_killed(all, fd); }, [&](const int64_t& seq) { reported = seq; },
        tq::testing::KillPlan{.wanted = 1, .delay_us = delay, .kill = true}));

    auto reopened = engine::open_store(there_dir_.path(), embedder_, env());
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    engine::SharedStore shared(std::move(reopened).value(), false);
    account::Account account = killed_account_in(account_dir_.path());
    SyncPosition position;
    {
      // The inner scope releases the guard before apply_pulled_entries, which works on the shared
      // store itself.
      auto guard = shared.blocking_write_as(engine::HolderKind::sync());
      auto taken = snapshot_sync_state(account, *guard);
      ASSERT_TRUE(taken.ok());
      position = *taken;
    }
    EXPECT_GE(position.seq, reported) << "every entry reported done is recorded";
    auto pulled = apply_pulled_entries(account, shared, position, entries_after(all, position.seq));
    ASSERT_TRUE(pulled.ok()) << pulled.error().display();
    EXPECT_EQ(pulled->skipped_failures, 0u);
    EXPECT_EQ(position.seq, 3);

    auto guard = shared.blocking_write_as(engine::HolderKind::sync());
    EXPECT_EQ(guard->entry_counts().live_memories, 3 * kPerEntry);
    // Checks each key and not only the total, and expects every memory in the default partition,
    // which is the empty key.
    for (uint64_t n = 1; n <= 3 * kPerEntry; ++n)
      ASSERT_EQ(guard->partition_of_key(key_n(n)), ObjectKey()) << n;
    engine::testing::expect_indexes_agree(*guard);
  }
}

}  // namespace
}  // namespace tq::sync
