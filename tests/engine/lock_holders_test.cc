// The registry of long write holders: what a waiting call learns about who
// keeps the store busy.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/shared_store.h"

namespace tq::engine {
namespace {

TEST(LockHoldersTest, OneEntryPerStoreTheLaterHolderWins) {
  int store_a = 0, store_b = 0;
  EXPECT_FALSE(LockHolders::held_for(&store_a));
  // The registry is keyed by address alone, so two plain ints can serve as store identities.
  LockHolders::register_holder(&store_a, HolderKind::watcher());
  LockHolders::register_holder(&store_a, HolderKind::named("remember"));
  LockHolders::register_holder(&store_b, HolderKind::backup());
  auto a = LockHolders::held_for(&store_a);
  ASSERT_TRUE(a);
  // The second registration replaced the watcher instead of stacking on it, so a single unregister
  // clears the store.
  EXPECT_EQ(a->holder.text(), "remember");
  EXPECT_GE(a->elapsed.count(), 0);
  LockHolders::unregister(&store_a);
  LockHolders::unregister(&store_a);  // nothing left: nothing happens
  EXPECT_FALSE(LockHolders::held_for(&store_a));
  EXPECT_EQ(LockHolders::held_for(&store_b)->holder.text(), "backup");
  LockHolders::unregister(&store_b);
}

TEST(LockHoldersTest, KindsReadAsTheirLowerCaseNames) {
  EXPECT_EQ(HolderKind::watcher().text(), "watcher");
  EXPECT_EQ(HolderKind::compaction().text(), "compaction");
  EXPECT_EQ(HolderKind::sync().text(), "sync");
  EXPECT_EQ(HolderKind::backup().text(), "backup");
  EXPECT_EQ(HolderKind::admin().text(), "admin");
}

// The order matters because the registry holds one entry per store: an unregister that came after
// the lock was given back could erase the next holder's entry.
TEST(LockHoldersTest, HeldGuardRegistersAfterTakingAndUnregistersBeforeGivingBack) {
  SharedStore shared(nullptr, false);
  {
    HeldStoreGuard held = shared.blocking_write_as(HolderKind::compaction());
    auto holder = LockHolders::held_for(shared.identity());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->holder.kind(), HolderKind::Kind::Compaction);
    // A waiting reader sees the holder that keeps it waiting.
    std::thread reader([&] { StoreReadGuard g = shared.blocking_lock(); });
    while (shared.store_lock_state().waiting() == 0) std::this_thread::yield();
    EXPECT_TRUE(LockHolders::held_for(shared.identity()));
    // Moving hands the registration over. The emptied guard lives on to the end of the block and
    // must not unregister anything there.
    HeldStoreGuard moved = std::move(held);
    EXPECT_TRUE(LockHolders::held_for(shared.identity()));
    {
      // This guard dies at the inner brace, which drops the entry and lets the reader in.
      HeldStoreGuard gone = std::move(moved);
    }
    EXPECT_FALSE(LockHolders::held_for(shared.identity()));
    // Joining before the guard is gone would hang, as the reader is waiting for that very lock.
    reader.join();
  }
  EXPECT_FALSE(LockHolders::held_for(shared.identity()));
  // An asynchronously obtained guard registers the same way.
  boost::asio::io_context ioc;
  // Declared outside the handler so that the lock stays held after run() returns.
  StoreWriteGuard obtained;
  shared.lock_store(boost::asio::bind_executor(ioc, [&](boost::system::error_code, StoreWriteGuard g) {
    obtained = std::move(g);
  }));
  ioc.run();
  ASSERT_TRUE(obtained);
  {
    HeldStoreGuard tool = shared.hold_as(std::move(obtained), HolderKind::named("forget"));
    EXPECT_EQ(LockHolders::held_for(shared.identity())->holder.text(), "forget");
  }
  EXPECT_FALSE(LockHolders::held_for(shared.identity()));
  // The wrapper took over the write guard, so its end releases the lock too.
  EXPECT_FALSE(shared.store_lock_state().exclusive_held());
}

}  // namespace
}  // namespace tq::engine
