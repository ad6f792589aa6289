// The sync thread and its control: the switch that keeps it off, requests
// answered in arrival order before the round, the status a round publishes,
// and a stop that ends the thread within its bound.
#include <gtest/gtest.h>

#include <future>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "engine/engine_test_util.h"
#include "sync_client/sync_thread.h"

namespace tq::sync_client::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(SyncSwitch, OnlyOffInAnyCaseSwitchesSyncOff) {
  const struct {
    std::optional<std::string> value;
    bool off;
  } cases[] = {{"off", true}, {"Off", true}, {"OFF", true}, {"off ", false}, {"0", false}, {"", false},
               {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(sync_switched_off(c.value), c.off) << c.value.value_or("(unset)");
}

class SyncThreadTest : public ::testing::Test {
 protected:
  std::unique_ptr<SyncThread> spawn(RoundSteps steps = {}) {
    std::filesystem::create_directories(account_dir_.path() / "drill" / "old");
    SyncWaits waits;
    waits.first = 10min;  // only a wake starts a round
    auto spawned = SyncThread::spawn(store_, account_dir_.path(), [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      logged_.push_back(line);
    }, std::move(steps), waits);
    EXPECT_TRUE(spawned.ok());
    return std::move(spawned).value();
  }

  // Waits until the status leaves "starting".
  Json settled(SyncControl& control) {
    for (int i = 0; i < 500; ++i) {
      const Json status = control.status();
      if (status["state"] != "starting") return status;
      std::this_thread::sleep_for(10ms);
    }
    return control.status();
  }

  tq::testing::TempDir store_dir_, account_dir_;
  std::shared_ptr<engine::SharedStore> store_ =
      std::make_shared<engine::SharedStore>(engine::testing::open_or_die(store_dir_.path()));
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

TEST_F(SyncThreadTest, SwitchedOffThereIsNoThreadAndTheStatusSaysWhy) {
  tq::testing::ScopedEnv off("TAVELQUORN_SYNC", "oFF");
  auto thread = spawn();
  EXPECT_FALSE(thread->running());
  EXPECT_EQ(thread->control()->status().dump(), R"({"state":"off","reason":"TAVELQUORN_SYNC=off"})");
}

TEST_F(SyncThreadTest, QueuedRequestsAreAnsweredInOrderBeforeTheRound) {
  tq::testing::ScopedEnv on("TAVELQUORN_SYNC", std::nullopt);
  auto thread = spawn();
  EXPECT_TRUE(thread->running());
  EXPECT_FALSE(std::filesystem::exists(account_dir_.path() / "drill"));
  EXPECT_EQ(thread->control()->status()["state"], "starting");

  std::vector<std::string> answers;
  std::mutex answered;
  std::promise<void> both;
  for (const char* id : {"first", "second"}) {
    SyncRequest request;
    request.kind = SyncRequest::Kind::kRestore;
    request.snapshot_id = id;
    request.reply = [&, id = std::string(id)](Result<Json, std::string> answer) {
      std::lock_guard lock(answered);
      answers.push_back(id + ": " + (answer.ok() ? answer->dump() : answer.error()));
      if (answers.size() == 2) both.set_value();
    };
    thread->control()->request(std::move(request));
  }
  ASSERT_EQ(both.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answers, (std::vector<std::string>{"first: This computer is not signed in.",
                                               "second: This computer is not signed in."}));
  // Each request wakes the thread, so the thread may have taken the first
  // alone and run a round before the second came: one round or two.
  const Json status = settled(*thread->control());
  EXPECT_EQ(status["state"], "idle") << status.dump();
  EXPECT_EQ(status["reason"], "not signed in") << status.dump();
  const uint64_t round = status.value("round", uint64_t{0});
  EXPECT_TRUE(round == 1 || round == 2) << status.dump();
}

// Each wake names the round that answers it, and that round's status
// carries the number: a caller can tell it from the round before.
TEST_F(SyncThreadTest, AWakeNamesTheRoundWhoseStatusAnswersIt) {
  tq::testing::ScopedEnv on("TAVELQUORN_SYNC", std::nullopt);
  auto thread = spawn();
  SyncControl& control = *thread->control();
  for (uint64_t expected = 1; expected <= 3; ++expected) {
    const uint64_t asked = control.wake();
    EXPECT_EQ(asked, expected);
    Json status;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      status = control.status();
      if (status.value("round", uint64_t{0}) >= asked) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(status.value("round", uint64_t{0}), asked) << status.dump();
    EXPECT_EQ(status["state"], "idle");
  }
}

TEST_F(SyncThreadTest, AStopEndsTheThreadWithinItsBound) {
  tq::testing::ScopedEnv on("TAVELQUORN_SYNC", std::nullopt);
  auto thread = spawn();
  thread->control()->wake();
  settled(*thread->control());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(thread->stop_and_join(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(thread->running());

  std::optional<std::string> late;
  SyncRequest request;
  request.reply = [&](Result<Json, std::string> answer) { late = answer.ok() ? "answered" : answer.error(); };
  thread->control()->request(std::move(request));
  EXPECT_FALSE(late);  // nobody takes it any more; the caller's own wait ends it
}

}  // namespace
}  // namespace tq::sync_client::testing
