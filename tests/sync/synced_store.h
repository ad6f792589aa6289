// A fresh store folder with sync turned on, opened through the real store
// open with the sync state opener and a clock the test sets.
#pragma once

#include <memory>
#include <vector>

#include "engine/engine_test_util.h"
#include "sync/journal_file.h"
#include "sync/sync_fixture.h"
#include "sync/sync_state.h"

namespace tq::sync::testing {

using engine::testing::key_n;

class SyncedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set(1'000'000);
    auto fresh = new_sync_state(dir_.path(), store::FileSystem::real(), clock_.clock());
    ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  }

  std::unique_ptr<engine::Store> open_store() {
    engine::StoreEnvironment env = engine::default_environment();
    env.open_sync_state = sync_state_opener(clock_.clock());
    return engine::testing::open_or_die(dir_.path(), engine::testing::fixed_embedder(), env);
  }

  std::vector<JournalLine> lines() {
    auto read = read_sync_journal(journal_path(dir_.path()), store::FileSystem::real());
    EXPECT_TRUE(read.ok()) << read.error().to_string();
    return read.ok() ? *read : std::vector<JournalLine>{};
  }

  // A copy of the open store's state, taken under its sync lock.
  struct Seen {
    uint64_t next_seq = 0, last_t = 0;
    bool needs_reseed = false;
    state::SyncMeta meta;
  };
  static Seen seen(engine::Store& store) {
    Seen out;
    EXPECT_TRUE(store.with_sync_state([&](engine::SyncState& s) {
      auto& js = dynamic_cast<JournalSyncState&>(s);
      out = {js.next_seq, js.last_t, js.needs_reseed, js.meta};
    }));
    return out;
  }

  TempDir dir_;
  ManualClock clock_;
};

}  // namespace tq::sync::testing
