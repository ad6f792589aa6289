// The store's link to sync: journal calls after commits, the read-only
// partition check, the one-time local marking at open, and the sync cursor
// repair after an open that lost committed records.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "engine_test_util.h"
#include "store/recovery.h"
#include "store/store_lock.h"
#include "engine/store_test_peer.h"

namespace tq::engine {
namespace {

using testing::key_n;

// Kept apart from the fake because the store owns the fake through a unique_ptr. A test declares
// this before its store, so the calls outlive the store and can be read at any point.
struct SyncCalls {
  std::vector<std::pair<JournalKind, ObjectKey>> journal;
  std::vector<std::vector<ObjectKey>> local_marks;
  int rewinds = 0;
};

// Notes each changing call in the caller's SyncCalls and answers from values fixed at
// construction, so a test chooses what the store hears back. It holds only a reference, so the
// SyncCalls must outlive it.
class FakeSyncState : public SyncState {
 public:
  FakeSyncState(SyncCalls& calls, bool replay, std::optional<state::SyncCursorMeta> cursor)
      : calls_(calls), replay_(replay), cursor_(std::move(cursor)) {}
  void append_journal(JournalKind kind, const ObjectKey& id) override { calls_.journal.emplace_back(kind, id); }
  EngineStatus ensure_partition_writable(const ObjectKey& partition) override {
    // Only key 666 plays the read-only partition; every other key passes.
    if (partition == key_n(666))
      return make_err(EngineError::config(
          "this partition is shared with you read-only, so memories can't be added or forgotten in it on this "
          "computer"));
    return {};
  }
  EngineStatus mark_partitions_local_only_once(const std::vector<ObjectKey>& live) override {
    calls_.local_marks.push_back(live);
    return {};
  }
  EngineResult<bool> rewind_sync_cursor() override {
    // Counted before the answer is given, so a rewind that schedules no replay still shows up in
    // the tally.
    calls_.rewinds++;
    return replay_;
  }
  std::optional<state::SyncCursorMeta> sync_cursor_copy() const override { return cursor_; }

 private:
  SyncCalls& calls_;
  bool replay_;
  std::optional<state::SyncCursorMeta> cursor_;
};

// Collects log lines for as long as it lives. The sink holds this object's address, so it has to
// stay in place until the destructor puts an empty sink back.
class LogCapture {
 public:
  LogCapture() {
    base::set_log_sink_for_testing([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::set_log_sink_for_testing({}); }
  std::vector<std::string> lines() {
    // Returns a copy made under the lock, so the caller can compare it while the sink may still be
    // adding lines.
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Opens the folder as open_store would, with a recovery that reports a loss.
EngineResult<std::unique_ptr<Store>> open_with_loss(const fs::path& dir, const StoreEnvironment& env, bool loss) {
  auto lock = store::StoreLock::acquire(dir, store::FileSystem::real());
  if (!lock.ok()) return make_err(lock.error());
  std::optional<store::StoreLock> held(std::move(lock).value());
  auto recovery = store::open_checkpoint_state(dir, store::FileSystem::real());
  if (!recovery.ok()) return make_err(recovery.error());
  // The loss exists only in this in-memory report: no record is damaged and the torn file is just
  // a path. The same folder can therefore be opened again and again with the same outcome.
  if (loss) recovery->losses.push_back(store::RecoveryLoss{1, 41, 100, 2, dir / "x.torn", false});
  return Store::open(dir, testing::fixed_embedder(), kStoreSegmentSizeLimit, held, std::move(recovery).value(), env);
}

// Both texts are compared whole with the captured lines, so a change of wording in the store has
// to be made here too.
const char* kReplayText =
    "tavelquorn: recovery discarded committed records, so the next sync round replays this account's history from "
    "the start to bring them back";
const char* kNoReplayText =
    "tavelquorn: recovery discarded committed records, but this store's sync cursor does not know its manifest's "
    "first entry, so no replay was scheduled; the loss stays reported in diagnostics. Save or forget the affected "
    "memories again.";

TEST(SyncHookTest, StoreJournalsThroughTheSyncStateAndMarksPartitionsAtOpen) {
  testing::TempDir dir;
  {
    // The enclosing block closes this store before the folder is opened a second time with the
    // fake in place.
    auto s = testing::open_or_die(dir.path());
    ASSERT_TRUE(s);
    store::DataBody partition;
    partition.sections.push_back(store::Section{kind_byte(SectionKind::PartitionMeta),
                                                encode_partition_meta({"work", false, std::nullopt})});
    auto committed = StoreTestPeer(*s).commit_single(store::record_type::kPartition, key_n(70), partition);
    ASSERT_TRUE(committed.ok());
    StoreTestPeer(*s).index_insert(committed->first, committed->second);
  }
  SyncCalls calls;
  StoreEnvironment env = default_environment();
  env.open_sync_state = [&](const fs::path&, store::FileSystem&) -> EngineResult<std::unique_ptr<SyncState>> {
    return std::unique_ptr<SyncState>(std::make_unique<FakeSyncState>(calls, false, std::nullopt));
  };
  auto s = testing::open_or_die(dir.path(), testing::fixed_embedder(), env);
  ASSERT_TRUE(s);
  ASSERT_TRUE(StoreTestPeer(*s).sync_on());
  // The open itself makes this call, once, with the one partition found in the records. The size
  // is asserted first because the next line reads element 0.
  ASSERT_EQ(calls.local_marks.size(), 1u);
  EXPECT_EQ(calls.local_marks[0], std::vector<ObjectKey>{key_n(70)});

  StoreTestPeer(*s).journal_op(JournalKind::Memory, key_n(1));
  // While this flag is on, journal_op drops its entry and the partition check lets key 666
  // through, although the fake would refuse it.
  StoreTestPeer(*s).set_applying_synced_operations(true);
  StoreTestPeer(*s).journal_op(JournalKind::Memory, key_n(2));
  EXPECT_TRUE(StoreTestPeer(*s).ensure_partition_writable(key_n(666)).ok());
  StoreTestPeer(*s).set_applying_synced_operations(false);
  // With the flag off again journalling resumes, so the journal holds keys 1 and 3 in call order
  // and key 2 is absent.
  StoreTestPeer(*s).journal_op(JournalKind::Partition, key_n(3));
  EXPECT_EQ(calls.journal, (std::vector<std::pair<JournalKind, ObjectKey>>{{JournalKind::Memory, key_n(1)},
                                                                            {JournalKind::Partition, key_n(3)}}));
  // The same key that passed under the flag is now refused, which shows that the flag made the
  // difference and not the key.
  auto refused = StoreTestPeer(*s).ensure_partition_writable(key_n(666));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(EngineError::Kind::Config));
  EXPECT_TRUE(StoreTestPeer(*s).ensure_partition_writable(key_n(1)).ok());
}

TEST(SyncHookTest, LostRecordsRewindTheCursorOrSayWhyNot) {
  testing::TempDir dir;
  { auto s = testing::open_or_die(dir.path()); ASSERT_TRUE(s); testing::remember_range(*s, 1, 2); }

  struct Case {
    bool sync;
    bool replay;
    std::optional<state::SyncCursorMeta> cursor;
    std::vector<std::string> lines;
  };
  // Only seq is set, so the cursor exists but its other fields keep their defaults; that is the
  // state the no-replay text describes.
  state::SyncCursorMeta unknown_first;
  unknown_first.seq = 4;
  // Without sync nothing is logged. With it, a rewind answering true gives the replay line; one
  // answering false gives the no-replay line if a cursor exists, and silence if there is none.
  const Case cases[] = {
      {false, false, std::nullopt, {}},
      {true, true, std::nullopt, {kReplayText}},
      {true, false, unknown_first, {kNoReplayText}},
      {true, false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SyncCalls calls;
    StoreEnvironment env = default_environment();
    if (c.sync) {
      env.open_sync_state = [&](const fs::path&, store::FileSystem&) -> EngineResult<std::unique_ptr<SyncState>> {
        return std::unique_ptr<SyncState>(std::make_unique<FakeSyncState>(calls, c.replay, c.cursor));
      };
    }
    // Installed before the open to catch what the open logs, and declared before the store so that
    // it is destroyed after it. The comparison below is exact, so one unexpected line fails the
    // case.
    LogCapture log;
    auto s = open_with_loss(dir.path(), env, true);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(calls.rewinds, c.sync ? 1 : 0);
    // The loss stays reported in every case, even when a replay was scheduled.
    EXPECT_EQ((*s)->properties().degraded_reasons().size(), 1u);
  }
  // Without a loss nothing is rewound.
  SyncCalls calls;
  StoreEnvironment env = default_environment();
  env.open_sync_state = [&](const fs::path&, store::FileSystem&) -> EngineResult<std::unique_ptr<SyncState>> {
    // The fake would agree to a replay here, so the zero count below comes from the absent loss
    // alone.
    return std::unique_ptr<SyncState>(std::make_unique<FakeSyncState>(calls, true, std::nullopt));
  };
  ASSERT_TRUE(open_with_loss(dir.path(), env, false).ok());
  EXPECT_EQ(calls.rewinds, 0);
}

TEST(SyncHookTest, FailedSyncOpenEndsTheOpenAndGivesTheLockBack) {
  testing::TempDir dir;
  StoreEnvironment env = default_environment();
  env.open_sync_state = [](const fs::path&, store::FileSystem&) -> EngineResult<std::unique_ptr<SyncState>> {
    return make_err(EngineError::config("sync meta unreadable"));
  };
  // Goes through open_store itself, since the lock it takes on the way is what the last check is
  // about.
  auto opened = open_store(dir.path(), testing::fixed_embedder(), env);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(), "config error: sync meta unreadable");
  // Checked while the failed result is still in scope, so the lock must have been released by the
  // failing open and not by later cleanup.
  EXPECT_FALSE(store::is_store_locked(dir.path(), store::FileSystem::real()));
}

}  // namespace
}  // namespace tq::engine
