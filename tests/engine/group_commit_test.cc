// Writers that leave their flush to the end of their hold: the store is
// given back before the flush, the writer learns the flush's outcome after,
// and a failed flush poisons the store at once.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/gated_sync_file_system.h"
#include "engine/shared_store.h"
#include "engine/store_test_peer.h"
#include "engine_test_util.h"

namespace tq::engine {
namespace {

using testing::key_n;
using tq::testing::GatedSyncFileSystem;

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreEnvironment env = default_environment();
    env.file_system = &files_;
    std::unique_ptr<Store> opened = testing::open_or_die(dir_.path(), testing::fixed_embedder(), env);
    ASSERT_NE(opened, nullptr);
    shared_ = std::make_unique<SharedStore>(std::move(opened), false);
  }

  // One memory committed under a hold that leaves its flush to the release.
  std::future<EngineStatus> remember_in_background(uint64_t n) {
    return std::async(std::launch::async, [this, n]() -> EngineStatus {
      HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("test"));
      held.leave_flush_to_release();
      store::GroupBuilder group;
      group.add(store::record_type::kMemory, key_n(n), testing::memory_body(testing::plain_memory(n)));
      TQ_TRY(StoreTestPeer(*held).commit(std::move(group)));
      return held.release_durable();
    });
  }

  // One memory saved through the store's write batches.
  std::future<EngineStatus> save_in_batch(uint64_t n) {
    return std::async(std::launch::async, [this, n]() -> EngineStatus {
      EngineStatus committed;
      EngineStatus durable = shared_->write_in_batch(HolderKind::named("save"), [&](Store& store) {
        store::GroupBuilder group;
        group.add(store::record_type::kMemory, key_n(n), testing::memory_body(testing::plain_memory(n)));
        auto done = StoreTestPeer(store).commit(std::move(group));
        if (!done.ok()) committed = make_err(done.error());
      });
      return committed.ok() ? durable : committed;
    });
  }

  // A write in a batch that holds the store until `let_go` is set; returns
  // once it holds it.
  std::future<EngineStatus> hold_in_batch(std::shared_future<void> let_go) {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> holding = entered->get_future();
    std::future<EngineStatus> held = std::async(std::launch::async, [this, entered, let_go] {
      return shared_->write_in_batch(HolderKind::named("save"), [&](Store&) {
        entered->set_value();
        let_go.wait();
      });
    });
    holding.wait();
    return held;
  }

  // Waits until `n` acquisitions queue for the store lock.
  void wait_for_queued(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shared_->store_lock_state().waiting() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Waits until `n` writes wait for their batch's hold.
  bool wait_for_batched(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shared_->write_batches().waiting() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  testing::TempDir dir_;
  GatedSyncFileSystem files_;
  std::unique_ptr<SharedStore> shared_;
};

TEST_F(GroupCommitTest, TheStoreIsGivenBackBeforeTheFlushAndTheWriterWaitsForIt) {
  files_.shut();
  std::future<EngineStatus> writer = remember_in_background(1);
  ASSERT_TRUE(files_.wait_for_arrivals(1));

  // The writer's flush is at the disk: the write side is free, the memory
  // is already in the indexes, and the writer has not been answered.
  StoreWriteGuard other = shared_->try_lock_store();
  ASSERT_TRUE(other) << "the flush runs under the exclusive hold";
  EXPECT_TRUE(StoreTestPeer(*other).key_index().get(key_n(1)).has_value());
  other.release();
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  files_.permit();
  EngineStatus done = writer.get();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  files_.open();
  EXPECT_FALSE(shared_->blocking_lock()->poisoned());
}

TEST_F(GroupCommitTest, AFlushFailingAfterTheHoldFailsTheWriterAndPoisonsTheStore) {
  files_.shut();
  files_.fail_flushes();
  std::future<EngineStatus> writer = remember_in_background(1);
  ASSERT_TRUE(files_.wait_for_arrivals(1));
  files_.permit();
  EngineStatus done = writer.get();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), EngineError::Kind::Io);
  files_.open();

  {
    StoreReadGuard read = shared_->blocking_lock();
    EXPECT_TRUE(read->poisoned());
    EXPECT_TRUE(read->properties().poison.has_value());
  }
  HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("test"));
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(2), testing::memory_body(testing::plain_memory(2)));
  auto refused = StoreTestPeer(*held).commit(std::move(group));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::RecoveryRequired);
}

// Saves handed in while the store is held wait as one batch: one place in
// the store's line for all of them, one hold, then one flush after the
// store is given back. None is answered before that flush is done, and a
// failed flush fails every one of them.
struct BatchCase {
  const char* name;
  bool flush_fails;
};

class BatchedSavesTest : public GroupCommitTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchedSavesTest, SavesWaitingForTheStoreShareOneHoldAndOneFlush) {
  constexpr uint64_t kSaves = 8;
  HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("test"));
  std::vector<std::future<EngineStatus>> saves;
  for (uint64_t n = 1; n <= kSaves; ++n) saves.push_back(save_in_batch(n));
  ASSERT_TRUE(wait_for_batched(kSaves));
  EXPECT_EQ(shared_->store_lock_state().waiting(), 1u) << "every save queued for the store on its own";

  files_.shut();
  if (GetParam().flush_fails) files_.fail_flushes();
  const int before = files_.flushes();
  ASSERT_TRUE(held.release_durable().ok());
  ASSERT_TRUE(files_.wait_for_arrivals(1));
  {
    StoreWriteGuard other = shared_->try_lock_store();
    ASSERT_TRUE(other) << "the batch's flush runs under its hold";
    for (uint64_t n = 1; n <= kSaves; ++n) EXPECT_TRUE(StoreTestPeer(*other).key_index().get(key_n(n)).has_value()) << n;
  }
  for (auto& save : saves) {
    EXPECT_EQ(save.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before its flush";
  }
  files_.permit();
  for (auto& save : saves) {
    EngineStatus done = save.get();
    EXPECT_EQ(done.ok(), !GetParam().flush_fails) << (done.ok() ? "" : done.error().to_string());
  }
  EXPECT_EQ(files_.flushes() - before, 1) << "the batch shares one flush";
  files_.open();
}

INSTANTIATE_TEST_SUITE_P(Flushes, BatchedSavesTest,
                         ::testing::Values(BatchCase{"Succeeds", false}, BatchCase{"Fails", true}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

// A write that throws reaches its own caller only; the rest of its batch
// is saved.
TEST_F(GroupCommitTest, AWriteThatThrowsLeavesTheRestOfItsBatchSaved) {
  HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("test"));
  std::future<EngineStatus> first = save_in_batch(1);
  ASSERT_TRUE(wait_for_batched(1));
  std::future<EngineStatus> thrower = std::async(std::launch::async, [this] {
    return shared_->write_in_batch(HolderKind::named("save"), [](Store&) { throw std::runtime_error("no"); });
  });
  ASSERT_TRUE(wait_for_batched(2));
  std::future<EngineStatus> last = save_in_batch(3);
  ASSERT_TRUE(wait_for_batched(3));
  ASSERT_TRUE(held.release_durable().ok());
  EXPECT_THROW(thrower.get(), std::runtime_error);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(last.get().ok());
  StoreReadGuard read = shared_->blocking_lock();
  for (uint64_t n : {1, 3}) EXPECT_TRUE(StoreTestPeer(*read).key_index().get(key_n(n)).has_value()) << n;
}

// A save that comes while a batch's writes run under its hold is written
// under that hold, not sent behind a reader that queued for the store
// meanwhile.
TEST_F(GroupCommitTest, ASaveThatComesWhileABatchRunsJoinsItsHoldAheadOfAQueuedReader) {
  std::promise<void> let_go;
  std::future<EngineStatus> first = hold_in_batch(let_go.get_future().share());

  std::mutex order_mu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard guard(order_mu);
    order.emplace_back(who);
  };
  std::future<void> reader = std::async(std::launch::async, [&] {
    StoreReadGuard read = shared_->blocking_lock();
    note("reader");
  });
  wait_for_queued(1);
  EXPECT_EQ(shared_->store_lock_state().waiting(), 1u) << "the reader queued behind the hold";

  std::future<EngineStatus> late = std::async(std::launch::async, [&] {
    return shared_->write_in_batch(HolderKind::named("save"), [&](Store& store) {
      store::GroupBuilder group;
      group.add(store::record_type::kMemory, key_n(2), testing::memory_body(testing::plain_memory(2)));
      ASSERT_TRUE(StoreTestPeer(store).commit(std::move(group)).ok());
      note("late save");
    });
  });
  EXPECT_TRUE(wait_for_batched(1));
  let_go.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(late.get().ok());
  reader.get();
  EXPECT_EQ(order, (std::vector<std::string>{"late save", "reader"}));
  StoreReadGuard read = shared_->blocking_lock();
  EXPECT_TRUE(StoreTestPeer(*read).key_index().get(key_n(2)).has_value());
}

// A hold takes in late saves only up to its bound: past it, a save waits
// for the next hold, behind the reader queued meanwhile.
TEST_F(GroupCommitTest, AHoldTakesInNoMoreThanItsBoundOfSaves) {
  std::promise<void> let_go;
  std::future<EngineStatus> first = hold_in_batch(let_go.get_future().share());
  std::vector<std::future<EngineStatus>> saves;
  for (uint64_t n = 1; n < WriteBatches::kMostWritesInOneHold; ++n) saves.push_back(save_in_batch(n));
  EXPECT_TRUE(wait_for_batched(WriteBatches::kMostWritesInOneHold - 1));
  EXPECT_EQ(shared_->store_lock_state().waiting(), 0u) << "the late saves joined the hold";
  std::future<EngineStatus> past_bound = save_in_batch(WriteBatches::kMostWritesInOneHold);
  wait_for_queued(1);
  EXPECT_EQ(shared_->store_lock_state().waiting(), 1u) << "the save past the bound queued for a hold of its own";
  let_go.set_value();
  EXPECT_TRUE(first.get().ok());
  for (auto& save : saves) EXPECT_TRUE(save.get().ok());
  EXPECT_TRUE(past_bound.get().ok());
}

// With sync on, each save's journal line waits for its group to be on disk:
// the lines of a batch's saves are written after one flush of all of them,
// not each after a flush of its own under the hold.
class JournalAfterFlushSyncState : public SyncState {
 public:
  explicit JournalAfterFlushSyncState(std::vector<ObjectKey>* written) : journal(*written) {}
  void append_journal(JournalKind, const ObjectKey& id) override {
    journal.push_back(id);
    if (mark && mark->durable_lsn() < mark->appended_lsn()) ahead_of_the_disk.push_back(id);
  }
  EngineStatus ensure_partition_writable(const ObjectKey&) override { return {}; }
  EngineStatus mark_partitions_local_only_once(const std::vector<ObjectKey>&) override { return {}; }
  EngineResult<bool> rewind_sync_cursor() override { return false; }
  std::optional<state::SyncCursorMeta> sync_cursor_copy() const override { return std::nullopt; }

  std::shared_ptr<store::DurableMark> mark;
  // Outlives the store, so that what its close wrote can be read.
  std::vector<ObjectKey>& journal;
  std::vector<ObjectKey> ahead_of_the_disk;
};

class SyncOnGroupCommitTest : public GroupCommitTest {
 protected:
  void SetUp() override {
    GroupCommitTest::SetUp();
    shared_.reset();
    StoreEnvironment env = default_environment();
    env.file_system = &files_;
    env.open_sync_state = [this](const fs::path&, store::FileSystem&) -> EngineResult<std::unique_ptr<SyncState>> {
      auto made = std::make_unique<JournalAfterFlushSyncState>(&written_);
      sync_ = made.get();
      return std::unique_ptr<SyncState>(std::move(made));
    };
    std::unique_ptr<Store> opened = testing::open_or_die(dir_.path(), testing::fixed_embedder(), env);
    ASSERT_NE(opened, nullptr);
    ASSERT_NE(sync_, nullptr);
    sync_->mark = StoreTestPeer(*opened).writer().durable_mark();
    shared_ = std::make_unique<SharedStore>(std::move(opened), false);
  }

  // A save through the write batches that journals its memory, as
  // remember does.
  std::future<EngineStatus> journaled_save(uint64_t n) {
    return std::async(std::launch::async, [this, n]() -> EngineStatus {
      EngineStatus committed;
      EngineStatus durable = shared_->write_in_batch(HolderKind::named("save"), [&](Store& store) {
        store::GroupBuilder group;
        group.add(store::record_type::kMemory, key_n(n), testing::memory_body(testing::plain_memory(n)));
        auto done = StoreTestPeer(store).commit(std::move(group));
        if (!done.ok()) {
          committed = make_err(done.error());
          return;
        }
        StoreTestPeer(store).journal_op(JournalKind::Memory, key_n(n));
      });
      return committed.ok() ? durable : committed;
    });
  }

  // The journal as a reader of the sync state sees it.
  std::vector<ObjectKey> journal_read() {
    std::vector<ObjectKey> seen;
    HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("reader"));
    held->with_sync_state([&](SyncState&) { seen = written_; });
    return seen;
  }

  std::vector<ObjectKey> written_;
  JournalAfterFlushSyncState* sync_ = nullptr;
};

TEST_F(SyncOnGroupCommitTest, ABatchJournalsItsSavesAfterOneFlush) {
  constexpr uint64_t kSaves = 4;
  HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("test"));
  std::vector<std::future<EngineStatus>> saves;
  for (uint64_t n = 1; n <= kSaves; ++n) saves.push_back(journaled_save(n));
  ASSERT_TRUE(wait_for_batched(kSaves));
  const int before = files_.flushes();
  ASSERT_TRUE(held.release_durable().ok());
  for (auto& save : saves) EXPECT_TRUE(save.get().ok());

  EXPECT_EQ(files_.flushes() - before, 1) << "a flush for every journal line";
  EXPECT_EQ(written_.size(), kSaves);
  EXPECT_TRUE(sync_->ahead_of_the_disk.empty()) << "a journal line was written before its group was on disk";
}

TEST_F(SyncOnGroupCommitTest, TheStoreIsGivenBackBeforeAJournalingSaveFlushes) {
  files_.shut();
  std::future<EngineStatus> save = journaled_save(1);
  ASSERT_TRUE(files_.wait_for_arrivals(1));

  // The save's flush is at the disk: the store is free, its journal line
  // not yet written, and the save not yet answered.
  StoreWriteGuard other = shared_->try_lock_store();
  if (!other) {
    files_.open();
    FAIL() << "with sync on the flush runs under the exclusive hold";
  }
  other.release();
  EXPECT_TRUE(journal_read().empty()) << "a journal line for a group that is not on disk";
  EXPECT_EQ(save.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  files_.permit();
  ASSERT_TRUE(save.get().ok());
  files_.open();
  EXPECT_EQ(written_, std::vector<ObjectKey>{key_n(1)}) << "the saver writes its line once its flush returned";
  EXPECT_TRUE(sync_->ahead_of_the_disk.empty());
}

// A saver that finds the store held when its flush returns leaves its line
// to whoever takes the sync lock next: a later line of another hold, a
// reader of the sync state, or the store's close, each in the order of
// the groups and never one whose flush failed.
enum class NextToTheLine { kJournalingHold, kReader, kClose };

class WaitingJournalLineTest : public SyncOnGroupCommitTest, public ::testing::WithParamInterface<NextToTheLine> {};

TEST_P(WaitingJournalLineTest, IsWrittenByTheNextToTakeTheSyncLock) {
  files_.shut();
  std::future<EngineStatus> save = journaled_save(1);
  ASSERT_TRUE(files_.wait_for_arrivals(1));
  StoreWriteGuard free = shared_->try_lock_store();
  if (!free) {
    files_.open();
    FAIL() << "with sync on the flush runs under the exclusive hold";
  }
  HeldStoreGuard other = shared_->hold_as(std::move(free), HolderKind::named("other"));
  files_.permit();
  ASSERT_TRUE(save.get().ok());
  files_.open();
  EXPECT_TRUE(written_.empty()) << "the saver could not read the store, yet wrote its line";

  switch (GetParam()) {
    case NextToTheLine::kJournalingHold: {
      store::GroupBuilder group;
      group.add(store::record_type::kMemory, key_n(2), testing::memory_body(testing::plain_memory(2)));
      ASSERT_TRUE(StoreTestPeer(*other).commit(std::move(group)).ok());
      StoreTestPeer(*other).journal_op(JournalKind::Memory, key_n(2));
      EXPECT_EQ(written_, (std::vector<ObjectKey>{key_n(1), key_n(2)}));
      break;
    }
    case NextToTheLine::kReader:
      other->with_sync_state([](SyncState&) {});
      EXPECT_EQ(written_, std::vector<ObjectKey>{key_n(1)});
      break;
    case NextToTheLine::kClose:
      other.slot().reset();
      sync_ = nullptr;
      EXPECT_EQ(written_, std::vector<ObjectKey>{key_n(1)});
      return;
  }
  EXPECT_TRUE(sync_->ahead_of_the_disk.empty());
}

INSTANTIATE_TEST_SUITE_P(Takers, WaitingJournalLineTest,
                         ::testing::Values(NextToTheLine::kJournalingHold, NextToTheLine::kReader,
                                           NextToTheLine::kClose));

TEST_F(SyncOnGroupCommitTest, ASaveWhoseFlushFailedIsNeverJournaled) {
  files_.shut();
  files_.fail_flushes();
  std::future<EngineStatus> save = journaled_save(1);
  ASSERT_TRUE(files_.wait_for_arrivals(1));
  files_.permit();
  EXPECT_FALSE(save.get().ok());
  files_.open();
  EXPECT_TRUE(journal_read().empty());
  {
    HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("close"));
    held.slot().reset();
  }
  EXPECT_TRUE(written_.empty()) << "the close journaled a save whose flush failed";
}

// A hold that commits nothing has no flush to wait for, and a hold that
// did not leave its flush to the release flushes in the hold as before.
TEST_F(GroupCommitTest, OnlyHoldsThatCommittedAndLeftTheFlushFlushAfterTheRelease) {
  int before = files_.flushes();
  {
    HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("test"));
    held.leave_flush_to_release();
    EXPECT_TRUE(held.release_durable().ok());
  }
  EXPECT_EQ(files_.flushes(), before) << "nothing was committed";

  HeldStoreGuard held = shared_->blocking_write_as(HolderKind::named("test"));
  store::GroupBuilder group;
  group.add(store::record_type::kMemory, key_n(3), testing::memory_body(testing::plain_memory(3)));
  before = files_.flushes();
  ASSERT_TRUE(StoreTestPeer(*held).commit(std::move(group)).ok());
  EXPECT_EQ(files_.flushes() - before, 1) << "a plain hold's commit is on disk when it returns";
}

}  // namespace
}  // namespace tq::engine
