// A handler's context over a real store: the three ways of taking the
// store, what they add to the call's record, the store-busy answer that
// names the holder, the bound partition, and the store as the server's
// partition binding reaches it.
#include "handlers/call_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/mcp_daemon.h"
#include "engine/engine_test_util.h"
#include "engine/lock_holders.h"
#include "handlers/partitions/partition_views.h"
#include "handlers/shared_store_port.h"
#include "mcp/partition_binding.h"
#include "mcp/tool_error.h"

namespace tq::handlers {
namespace {

using namespace std::chrono_literals;
using engine::testing::open_or_die;

// Each test gets its own temporary store and a context working on the fixture's server, call
// record and services, so a test sets a field on those objects and then looks at what the context
// does with it. The order of the members matters: context_ comes last because it is built from the
// three before it, and dir_ comes first so that the folder outlives the store opened in it.
class CallContextTest : public ::testing::Test {
 protected:
  CallContextTest()
      : server_(nullptr, nullptr, false, std::chrono::steady_clock::now()), context_(server_, info_, services_) {
    // Filled in after context_ is built, so the context has to look the store up in services_ when
    // a lock is taken, not at construction.
    services_.store = std::make_shared<engine::SharedStore>(open_or_die(dir_.path()), false);
  }

  engine::testing::TempDir dir_;
  mcp::TavelQuornServer server_;
  mcp::CallInfo info_;
  HandlerServices services_;
  CallContext context_;
};

TEST_F(CallContextTest, ExclusiveSectionsNameTheirHolderUntilReleased) {
  const void* store = services_.store->identity();
  {
    // The label given here is the text the holder is listed under, filed by the store's identity.
    engine::HeldStoreGuard guard = context_.lock_store("forget");
    auto held = engine::LockHolders::held_for(store);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->holder.text(), "forget");
  }
  // The guard died with the block, and its holder entry must go with it. The shared lock below is
  // taken on the same thread, so it also relies on that release.
  EXPECT_FALSE(engine::LockHolders::held_for(store));
  engine::StoreReadGuard shared = context_.lock_gated();
  EXPECT_TRUE(shared);
}

TEST_F(CallContextTest, BoundedWaitAnswersStoreBusyWithTheHolder) {
  // The test thread itself holds the write guard, so the wait below can end only by running out
  // these 50 ms.
  server_.read_deadline_ms = 50;
  engine::HeldStoreGuard compaction = services_.store->blocking_write_as(engine::HolderKind::compaction());
  auto busy = context_.lock_with_deadline();
  ASSERT_FALSE(busy.ok());
  const mcp::RpcError& error = busy.error();
  EXPECT_EQ(error.code, -32603);
  // Only the start of the message is compared, since the time held differs from run to run.
  EXPECT_EQ(error.message.rfind("the store is busy: held by compaction for ", 0), 0u) << error.message;
  EXPECT_EQ((*error.data)["error_code"], "store_busy");
  EXPECT_EQ((*error.data)["holder"], "compaction");
  EXPECT_TRUE(error.data->contains("held_ms"));
  EXPECT_EQ((*error.data)["retry_after_ms"], 1500);
  // The time-out still counts as time spent waiting for the store.
  EXPECT_GE(info_.lock_wait, 50ms);

  // The abandoned wait left the line: once the holder is gone the store is free.
  { engine::HeldStoreGuard released = std::move(compaction); }
  auto granted = context_.lock_with_deadline();
  ASSERT_TRUE(granted.ok()) << granted.error().message;
  EXPECT_TRUE(granted.value());
}

TEST_F(CallContextTest, BoundedWaitWithoutARegisteredHolderSaysUnknown) {
  server_.read_deadline_ms = 20;
  // A plain write guard that no holder registered.
  engine::StoreWriteGuard unnamed = services_.store->lock_store(boost::asio::use_future).get();
  ASSERT_TRUE(unnamed);
  auto busy = context_.lock_with_deadline();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "the store is busy; next: retry in about 1.5 s");
  // The whole answer is compared, which also shows that held_ms is left out when there is no
  // holder to time. The 1500 ms match the "about 1.5 s" of the message.
  EXPECT_EQ(busy.error().data->dump(),
            R"({"status":"error","error_code":"store_busy","holder":"unknown","retry_after_ms":1500})");
}

TEST_F(CallContextTest, CallRecordAndBoundPartition) {
  const ObjectKey work = engine::testing::key_n(7);
  context_.note_call_listing(3, work);
  EXPECT_EQ(info_.hit_count, 3u);
  EXPECT_EQ(info_.partition_id, work.to_string());
  // A later listing replaces both values: without a partition the earlier id is cleared, not kept.
  context_.note_call_listing(0, std::nullopt);
  EXPECT_FALSE(info_.partition_id);

  context_.bind_partition(work);
  EXPECT_EQ(context_.bound_partition(), work);
  // A call limited to named partitions never falls back to the binding.
  info_.relay_scope = mcp::RelayScope{false, {"work"}};
  EXPECT_FALSE(context_.bound_partition());
}

TEST_F(CallContextTest, CurrentPartitionFollowsTheBindingElseTheStore) {
  // Declared outside the block so the id survives it; the write guard must be gone before this
  // thread asks for the read guard.
  ObjectKey made;
  {
    engine::HeldStoreGuard guard = context_.lock_store("partition_create");
    auto entry = guard->partitions().create("Travel");
    ASSERT_TRUE(entry.ok()) << entry.error().to_string();
    made = entry.value().id;
  }
  engine::StoreReadGuard store = context_.lock_gated();
  auto unbound = current_partition_view(context_, *store);
  ASSERT_TRUE(unbound);
  EXPECT_EQ(unbound->display_name, "unsorted");
  EXPECT_TRUE(unbound->is_default);
  EXPECT_EQ(unbound->id, std::string(26, '0'));

  // Rebinding takes effect under the read guard already held, as the view asks the context for its
  // binding on each call.
  context_.bind_partition(made);
  auto bound = current_partition_view(context_, *store);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->display_name, "Travel");
  EXPECT_EQ(bound->id, made.to_string());
  EXPECT_FALSE(bound->is_default);

  // A binding to a key that no partition has gives no view at all, rather than falling back to the
  // store's current partition.
  context_.bind_partition(engine::testing::key_n(99));
  EXPECT_FALSE(current_partition_view(context_, *store));
}

TEST_F(CallContextTest, ThePreambleBindingReachesTheRealStore) {
  server_.store = std::make_shared<SharedStorePort>(services_.store);
  EXPECT_EQ(server_.store->store_folder(), dir_.path());

  // The fresh store has no partition of this name, so binding has to create it, and must have
  // finished before the key is read.
  server_.with_partition(std::string("Travel"));
  mcp::testing::run_sync(mcp::bind_preamble_partition(server_));
  const std::optional<ObjectKey> created = server_.bound_partition_key.get();
  ASSERT_TRUE(created);
  EXPECT_EQ(server_.bound_partition_name.get(), "Travel");

  // A second connection naming it finds the same partition.
  mcp::TavelQuornServer again(nullptr, server_.store, false, std::chrono::steady_clock::now());
  // With the "id:" prefix the partition is chosen by its key, and the name checked below has to
  // come from the store.
  again.with_partition(std::string("id:") + created->to_string());
  mcp::testing::run_sync(mcp::bind_preamble_partition(again));
  EXPECT_EQ(again.bound_partition_key.get(), created);
  EXPECT_EQ(again.bound_partition_name.get(), "Travel");
}

}  // namespace
}  // namespace tq::handlers
