// Pulled entries applied while the power is cut at every step of their
// commits: each chunk of operations is flushed once, and the position (on
// a disk that keeps everything) must never name an entry whose operations
// the store lost; pulling on from the reopened store's position brings
// every memory in.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/power_cut_file_system.h"
#include "sync/round_steps.h"
#include "sync/sync_pair.h"

namespace tq::sync {
namespace {

using engine::testing::plain_memory;
using records::SyncOp;
using testing::key_n;
using CutMode = tq::testing::PowerCutFileSystem::CutMode;

constexpr const char* kCutAccount = "01JACCOUNT0000000000000000";
constexpr uint64_t kCutEntries = 3;
constexpr uint64_t kOpsPerEntry = 5;

class PowerCutApply : public testing::SyncPair {
 protected:
  void SetUp() override {
    SyncPair::SetUp();
    for (uint64_t n = 1; n <= kCutEntries * kOpsPerEntry; ++n) here().memory(n, plain_memory(n));
    const std::vector<SyncOp> base = here().base();
    ASSERT_EQ(base.size(), kCutEntries * kOpsPerEntry);
    for (uint64_t e = 0; e < kCutEntries; ++e) {
      PulledEntry entry;
      entry.seq = static_cast<int64_t>(e + 1);
      entry.roster_seq = 1;
      entry.hash.fill(static_cast<uint8_t>(e + 1));
      entry.ops.assign(base.begin() + static_cast<std::ptrdiff_t>(e * kOpsPerEntry),
                       base.begin() + static_cast<std::ptrdiff_t>((e + 1) * kOpsPerEntry));
      pulled_.entries.push_back(std::move(entry));
    }
    // The store of the other computer lives on the power-cut disk, its sync
    // files with it (every cut starts from a copy of that disk); the
    // account folder stays on the real one and is emptied before every cut.
    there_.reset();
    ASSERT_TRUE(base_.create_dirs(there_dir_.path()).ok());
    for (const fs::directory_entry& entry : fs::directory_iterator(there_dir_.path())) {
      if (!entry.path().filename().string().starts_with("sync_")) continue;
      base_.put_durable(entry.path(), testing::read_text(entry.path()));
    }
    ASSERT_TRUE(base_.contents(journal_path(there_dir_.path()))) << "the other computer journals";
  }

  engine::StoreEnvironment env(tq::testing::PowerCutFileSystem& files) {
    engine::StoreEnvironment h = engine::default_environment();
    h.open_sync_state = sync_state_opener(clock_.clock());
    h.file_system = &files;
    return h;
  }

  void restore_real_files() {
    fs::remove_all(account_dir_.path());
    fs::create_directories(account_dir_.path());
  }

  account::Account account() const {
    account::Account a;
    a.folder = account_dir_.path();
    a.state.account_id = kCutAccount;
    return a;
  }

  // Applies every entry from the position the store keeps; the changing
  // calls of the power-cut disk it made.
  void apply_all(tq::testing::PowerCutFileSystem& files, std::optional<std::pair<uint64_t, CutMode>> cut) {
    engine::SharedStore shared(engine::testing::open_or_die(there_dir_.path(), embedder_, env(files)), false);
    SyncPosition position;
    position.account_id = kCutAccount;
    files.reset_count();
    if (cut) files.arm_cut(cut->first, cut->second);
    (void)apply_pulled_entries(account(), shared, position, pulled_);
  }

  testing::TempDir account_dir_;
  tq::testing::PowerCutFileSystem base_;
  PulledEntries pulled_;
};

TEST_F(PowerCutApply, ThePositionNeverNamesOperationsTheStoreLost) {
  uint64_t total = 0;
  {
    restore_real_files();
    tq::testing::PowerCutFileSystem files(base_);
    apply_all(files, std::nullopt);
    total = files.count();
  }
  ASSERT_GT(total, 0u);
  for (CutMode mode : {CutMode::kDropUnsynced, CutMode::kKeepHalfOfUnsynced, CutMode::kTearLastWrite}) {
    for (uint64_t at = 0; at <= total; ++at) {
      SCOPED_TRACE("cut before changing call " + std::to_string(at) + " of " + std::to_string(total) + ", mode " +
                   std::to_string(static_cast<int>(mode)));
      restore_real_files();
      tq::testing::PowerCutFileSystem files(base_);
      apply_all(files, std::make_pair(at, mode));
      files.restart();

      engine::SharedStore shared(engine::testing::open_or_die(there_dir_.path(), embedder_, env(files)), false);
      SyncPosition position;
      {
        auto guard = shared.blocking_write_as(engine::HolderKind::sync());
        auto taken = snapshot_sync_state(account(), *guard);
        ASSERT_TRUE(taken.ok());
        position = *taken;
        for (uint64_t n = 1; n <= static_cast<uint64_t>(position.seq) * kOpsPerEntry; ++n)
          ASSERT_TRUE(guard->partition_of_key(key_n(n)).has_value())
              << "memory " << n << " of an entry the position names is missing";
      }
      PulledEntries rest;
      for (const PulledEntry& entry : pulled_.entries)
        if (entry.seq > position.seq) rest.entries.push_back(entry);
      auto pulled = apply_pulled_entries(account(), shared, position, rest);
      ASSERT_TRUE(pulled.ok()) << pulled.error().display();
      EXPECT_EQ(position.seq, static_cast<int64_t>(kCutEntries));
      auto guard = shared.blocking_write_as(engine::HolderKind::sync());
      EXPECT_EQ(guard->entry_counts().live_memories, kCutEntries * kOpsPerEntry);
      engine::testing::expect_indexes_agree(*guard);
    }
  }
}

}  // namespace
}  // namespace tq::sync
