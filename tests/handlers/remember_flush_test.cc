// A save's flush waits until remember has given the store back, and
// remember answers only on its outcome: not before the memory is on disk,
// and with an error when the flush failed.
#include <gtest/gtest.h>

#include <future>

#include "common/gated_sync_file_system.h"
#include "engine/store_test_peer.h"
#include "handlers/memory/remember_tool.h"
#include "store_daemon.h"

namespace tq::handlers::testing {
namespace {

using tq::testing::GatedSyncFileSystem;

// Each test drives remember through a real store whose disk flushes pass through a gate the test
// controls, so a save can be stopped at its flush and looked at from outside.
class RememberFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::StoreEnvironment env = engine::default_environment();
    env.file_system = &files_;
    auto opened = engine::open_store(root_.path() / "store", tiny_embedder(), env);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    services_.store = std::make_shared<engine::SharedStore>(std::move(opened).value(), false);
    server_.store_dir = root_.path() / "store";
  }

  // Runs remember on a thread of its own, so the test stays free while the save is held. The call
  // context is built inside the task and lives as long as the call does.
  std::future<mcp::RpcResult<catalogue::RememberResult>> remember_in_background(std::string text) {
    return std::async(std::launch::async, [this, text = std::move(text)] {
      mcp::CallInfo info;
      CallContext call(server_, info, services_);
      catalogue::RememberParams params;
      params.text = text;
      return remember(std::move(params), call);
    });
  }

  tq::testing::TempDir root_{"tq-remember-flush"};
  // Declared before services_, so it is destroyed after it: the store there was opened with a
  // plain pointer to this file system.
  GatedSyncFileSystem files_;
  mcp::TavelQuornServer server_{nullptr, nullptr, false, std::chrono::steady_clock::now()};
  HandlerServices services_;
};

TEST_F(RememberFlush, TheAnswerWaitsForTheFlushWhichWaitsForNoHold) {
  files_.shut();
  auto saving = remember_in_background("the boiler was serviced in May");
  // Without this wait the checks below could run before the save had reached its flush, and would
  // prove nothing.
  ASSERT_TRUE(files_.wait_for_arrivals(1));
  {
    // Only tried, not waited for: if the held flush kept the store locked, a blocking lock would
    // hang the test instead of failing it.
    engine::StoreWriteGuard other = services_.store->try_lock_store();
    EXPECT_TRUE(other) << "the save's flush runs under the store's exclusive hold";
  }
  EXPECT_EQ(saving.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "answered before its memory was on disk";
  files_.permit();
  auto saved = saving.get();
  // Comes before the assertion, since a failed ASSERT leaves the test at once and would leave the
  // gate shut.
  files_.open();
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  engine::StoreReadGuard read = services_.store->blocking_lock();
  EXPECT_TRUE(engine::StoreTestPeer(*read).key_index().get(ObjectKey::parse(saved.value().key).value()).has_value());
}

TEST_F(RememberFlush, ASaveWhoseFlushFailsIsAnsweredWithAnError) {
  files_.shut();
  files_.fail_flushes();
  // Granted before the save starts, so the failing flush isn't held and get() can be called
  // straight away.
  files_.permit();
  auto saved = remember_in_background("the boiler was serviced in May").get();
  files_.open();
  EXPECT_FALSE(saved.ok()) << "a save that never reached the disk was reported saved";
  // The failure marks the store as well as the answer.
  EXPECT_TRUE(services_.store->blocking_lock()->poisoned());
}

}  // namespace
}  // namespace tq::handlers::testing
