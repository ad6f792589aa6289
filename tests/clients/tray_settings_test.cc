// What the tray reads and writes in the data folder: the two reasoning
// toggles over reasoning_settings.json, and the recent clients from a usage
// log written by the usage module's own writer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_config/reasoning_toggles.h"
#include "client_config/recent_clients.h"
#include "client_home.h"
#include "usage/usage_log.h"

namespace tq::client_config::testing {
namespace {

using NoticeKind = ReasoningNotice::Kind;

class ReasoningTogglesTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "reasoning_settings.json"; }
  // The ordered parse keeps the keys as they stand in the file, so comparing `dump()` with a
  // string checks their order as well as their values. Text that isn't JSON throws here and fails
  // the test.
  nlohmann::ordered_json saved() const { return nlohmann::ordered_json::parse(file_text(file())); }
  tq::testing::TempDir dir_{"tq-reasoning"};
};

// The call takes no wanted state: it flips the saved one. A missing file counts as off, so the
// first call turns reasoning on and the second, reading what the first wrote, turns it off.
TEST_F(ReasoningTogglesTest, TurningReasoningOnWithoutAFileWritesAllThreeSettings) {
  const ToggleOutcome on = set_reasoning_enabled(dir_.path());
  EXPECT_TRUE(on.changed);
  ASSERT_TRUE(on.notice);
  EXPECT_EQ(on.notice->kind, NoticeKind::kInformation);
  EXPECT_EQ(on.notice->title, "Reasoning mode turned on");
  EXPECT_EQ(saved().dump(), R"({"keep_reasoning_model_loaded":false,"reasoning_enabled":true,"reasoning_tier":"auto"})");
  const ToggleOutcome off = set_reasoning_enabled(dir_.path());
  EXPECT_EQ(off.notice->title, "Reasoning mode turned off");
  EXPECT_EQ(saved()["reasoning_enabled"], false);
}

TEST_F(ReasoningTogglesTest, KeepLoadedKeepsATierWrittenElsewhereAndDropsUnknownKeys) {
  // `reasoning_enabled` is absent here and comes out as false in the rewritten file, while the
  // tier "high" survives and `future_key` is gone.
  write_text(file(), R"({"reasoning_tier": "high", "future_key": 1})");
  const ToggleOutcome on = set_keep_reasoning_loaded(dir_.path());
  EXPECT_TRUE(on.changed);
  EXPECT_EQ(on.notice->title, "Reasoning model will stay loaded");
  EXPECT_NE(on.notice->text.find("(~2-4 GB)"), std::string::npos);
  EXPECT_EQ(saved().dump(), R"({"keep_reasoning_model_loaded":true,"reasoning_enabled":false,"reasoning_tier":"high"})");
  const ToggleOutcome off = set_keep_reasoning_loaded(dir_.path());
  // `changed` and `notice` are independent: a change can be saved with nothing to show for it.
  EXPECT_TRUE(off.changed);
  EXPECT_FALSE(off.notice) << "turning it off shows nothing";
}

TEST_F(ReasoningTogglesTest, AFileThatIsNotJsonIsWarnedAboutAndLeftAlone) {
  write_text(file(), "{not json");
  // Both toggles run while the list is built, before the first pass of the loop, so the check of
  // the file's text after it covers both.
  for (const ToggleOutcome& outcome : {set_reasoning_enabled(dir_.path()), set_keep_reasoning_loaded(dir_.path())}) {
    EXPECT_FALSE(outcome.changed);
    ASSERT_TRUE(outcome.notice);
    EXPECT_EQ(outcome.notice->kind, NoticeKind::kWarning);
    EXPECT_EQ(outcome.notice->title, "Couldn't update reasoning model setting");
    // `rfind` from position 0 can match only at the start, which leaves the parser's own message
    // after the prefix open.
    EXPECT_EQ(outcome.notice->text.rfind("Couldn't update reasoning_settings.json: " + file().string() +
                                             " is not valid JSON: ",
                                         0),
              0u)
        << outcome.notice->text;
  }
  EXPECT_EQ(file_text(file()), "{not json");
}

// Calls are written through `log_` and read back through a separate reader on the same folder. A
// test must set `log_` before using `call`.
class RecentClientsTest : public ::testing::Test {
 protected:
  void call(const std::optional<std::string>& client, const std::string& session, uint64_t at,
            const std::string& tool = "recall") {
    usage::ToolCallRecord record;
    record.ts_unix_ms = at;
    record.tool = tool;
    record.client_name = client;
    record.session_id = session;
    record.status = "ok";
    // A failed assertion leaves only this helper; the test itself goes on.
    ASSERT_TRUE(log_->record(record).ok());
  }
  std::shared_ptr<usage::UsageLog> open_log() {
    auto log = usage::UsageLog::migrate(dir_.path(), now_);
    // An ASSERT can't be used in a function that returns a value, so a failure comes back as null
    // and the caller has to check it.
    EXPECT_TRUE(log.ok());
    return log.ok() ? log.value() : nullptr;
  }
  tq::testing::TempDir dir_{"tq-recent"};
  uint64_t now_ = 1'800'000'000'000;
  std::shared_ptr<usage::UsageLog> log_;
};

TEST_F(RecentClientsTest, AStoreWithoutAUsageLogHasNoneAndGetsNoFile) {
  auto reader = open_usage_log(dir_.path());
  ASSERT_TRUE(reader.ok()) << reader.error();
  // A missing log is a success with a null reader, distinct from an error, and looking for it must
  // not create the file.
  EXPECT_EQ(reader.value(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "usage.sqlite3"));
}

TEST_F(RecentClientsTest, EachClientOnceWithItsLatestCallProbesAndOwnProgramsLeftOut) {
  log_ = open_log();
  ASSERT_TRUE(log_);
  call("cursor-vscode", "s1", now_ - 5000);
  call("cursor-vscode", "s2", now_ - 1000);
  call("claude-ai", "s3", now_ - 3000);
  call(std::nullopt, "s4", now_ - 10);
  call("tavelquorn-internal", "s5", now_ - 20);
  // A lone diagnostics call under the default client name is a probe; the
  // same client with real work in its session is not.
  call("tavelquorn-client", "s6", now_ - 30, "diagnostics");
  // Session s7 also holds a recall, so this call counts and, at 40 ms before `now_`, becomes the
  // latest for claude-ai, ahead of s3 at 3000.
  call("claude-ai", "s7", now_ - 40, "diagnostics");
  call("claude-ai", "s7", now_ - 4000, "recall");

  auto reader = open_usage_log(dir_.path());
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_NE(reader.value(), nullptr);
  auto clients = reader.value()->recent_clients();
  ASSERT_TRUE(clients.ok()) << clients.error();
  // Comparing vectors checks the order too. The calls at 10, 20 and 30 ms before `now_` are the
  // newest, yet none of them appears.
  EXPECT_EQ(clients.value(), (std::vector<std::pair<std::string, int64_t>>{
                                 {"claude-ai", int64_t(now_ - 40)}, {"cursor-vscode", int64_t(now_ - 1000)}}));
}

TEST_F(RecentClientsTest, AFileThatIsNotAUsageLogIsAnError) {
  write_text(dir_ / "usage.sqlite3", "not a database at all, just text that is long enough");
  auto reader = open_usage_log(dir_.path());
  if (!reader.ok()) return;  // refused at the open: as good as at the read
  // A null reader would mean that no log exists, which is wrong for a file that is there.
  ASSERT_NE(reader.value(), nullptr);
  EXPECT_FALSE(reader.value()->recent_clients().ok());
}

}  // namespace
}  // namespace tq::client_config::testing
