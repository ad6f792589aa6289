// Writers that leave their flush to the end of their hold: the store is
// given back before the flush, the writer learns the flush's outcome after,
// and a failed flush poisons the store at once.
#include <gtest/gtest.h>

#include <future>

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
