// The maintenance tools' daemon session against a stand-in daemon on the
// store's socket that answers, reports another store, reports none, fails
// its diagnostics or never answers; short deadlines stand in for the tools'
// 30 and 10 seconds. The real daemon's side is covered by the review tool's
// tests.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "daemon_client/maintenance_session.h"
#include "platform/store_naming.h"
#include "tool_run.h"

namespace tq::client_config::testing {

using daemon_client::Deadline;
using daemon_client::Json;
using daemon_client::MaintenanceAnswer;
using daemon_client::MaintenanceRequest;
using daemon_client::MaintenanceSessionConfig;
using daemon_client::McpSession;
using daemon_client::NoDaemon;
using daemon_client::deadline_text;
using daemon_client::maintenance_request;
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonSandbox;
using Clock = std::chrono::steady_clock;

MaintenanceSessionConfig short_config() {
  MaintenanceSessionConfig config;
  config.client_name = "tavelquorn-internal";
  config.identity_deadline = std::chrono::milliseconds(1000);
  config.request_deadline = std::chrono::milliseconds(1000);
  config.operation_kind = "administrative operation";
  config.identity_timeout_text = "identity not confirmed within {deadline}";
  config.request_timeout_text = "request not answered within {deadline}";
  return config;
}

// Sends one custom request and gives its result.
MaintenanceRequest echo_request() {
  // The deadline handed in goes straight on to the request, so the hang-request case can end with
  // the request phase's text.
  return [](McpSession& session, Deadline deadline) {
    return session.request("tavelquorn/inbox_list", Json{{"limit", 1}}, deadline);
  };
}

class MaintenanceSessionTest : public ::testing::Test {
 protected:
  MaintenanceSessionTest() {
    env_.set("XDG_RUNTIME_DIR", sandbox_.runtime_base().string());
    fs::create_directories(sandbox_.data_dir());
    store_ = platform::canonical_path(sandbox_.data_dir()).value();
  }

  // The stand-in on the socket of `canonical`, in `mode`, reporting `store`.
  void start_standin(const fs::path& canonical, const std::string& mode, const fs::path& store) {
    // `canonical` picks the socket and `store` is what the daemon claims to serve; a mismatch is
    // staged by letting the two differ.
    standin_ = start_maintenance_standin(platform::store_endpoint_path(canonical).value(), mode, store, log_);
    // ASSERT_TRUE returns from the function it stands in, so this helper has to return void; a
    // failure here ends the helper, not the calling test.
    ASSERT_TRUE(standin_.has_value());
  }
  ~MaintenanceSessionTest() override {
    if (standin_) (void)standin_->terminate(std::chrono::seconds(5));
  }

  // Declared first because log_ is initialized from it; members are destroyed in reverse order, so
  // the sandbox goes last.
  DaemonSandbox sandbox_;
  daemon::testing::ScopedEnv env_;
  fs::path store_;
  fs::path log_ = sandbox_.root() / "standin.log";
  std::optional<platform::ChildProcess> standin_;
};

TEST_F(MaintenanceSessionTest, ConfirmedDaemonAnswersTheOneRequest) {
  start_standin(store_, "store", store_);
  const MaintenanceAnswer answer = maintenance_request(sandbox_.data_dir(), short_config(), echo_request());
  ASSERT_NE(answer.result(), nullptr) << (answer.failure() ? *answer.failure() : "no daemon");
  EXPECT_EQ(answer.result()->value("echo", ""), "tavelquorn/inbox_list");
  // The whole log is compared, so a second connection or a second request would fail the test too.
  EXPECT_EQ(tool_file_text(log_), "accepted\nrequest tavelquorn/inbox_list\n");
}

TEST_F(MaintenanceSessionTest, NobodyListeningIsNoDaemon) {
  EXPECT_TRUE(maintenance_request(sandbox_.data_dir(), short_config(), echo_request()).no_daemon());
}

// A daemon listens on the socket that the folder's path as written would
// name; had the session connected, it would have met that daemon and could
// not have answered "no daemon" at once.
TEST_F(MaintenanceSessionTest, MissingStoreFolderIsNoDaemonWithoutTouchingTheSocket) {
  const fs::path missing = sandbox_.root() / "never-made";
  start_standin(missing, "silent", missing);
  const auto started = Clock::now();
  EXPECT_TRUE(maintenance_request(missing, short_config(), echo_request()).no_daemon());
  EXPECT_TRUE(std::holds_alternative<NoDaemon>(identity_check_with_deadline(missing, short_config())));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(900));
}

struct SessionRefusalCase {
  std::string mode;
  bool other_store;
  std::string message_begins;
};

TEST_F(MaintenanceSessionTest, RefusedDaemonsGetNoRequestAndNoFallback) {
  const fs::path other = sandbox_.root() / "other-store";
  fs::create_directories(other);
  // The first two texts name the canonical store path, the third the folder as the caller passed
  // it.
  const std::vector<SessionRefusalCase> cases = {
      {"store", true,
       "configuration mismatch: this client resolves its store directory to " + store_.string() +
           ", but the daemon already listening on this socket reports " + other.string() + "; "},
      {"no-store-dir", false,
       "cannot confirm the daemon listening on this socket is actually serving " + store_.string() +
           "; it didn't report a store directory in its diagnostics"},
      {"diagnostics-error", false,
       "cannot confirm the resident daemon is actually serving " + sandbox_.data_dir().string() +
           "; its diagnostics call failed (diagnostics broke (error -32603)), and this is an administrative "
           "operation, so it refuses rather than proceeding unchecked"},
  };
  for (const SessionRefusalCase& row : cases) {
    SCOPED_TRACE(row.mode);
    fs::remove(log_);
    start_standin(store_, row.mode, row.other_store ? other : store_);
    const MaintenanceAnswer answer = maintenance_request(sandbox_.data_dir(), short_config(), echo_request());
    ASSERT_NE(answer.failure(), nullptr);
    // rfind with position 0 matches at the start only, which makes this a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(answer.failure()->rfind(row.message_begins, 0), 0u) << *answer.failure();
    EXPECT_EQ(tool_file_text(log_).find("request"), std::string::npos);
    (void)standin_->terminate(std::chrono::seconds(5));
    standin_.reset();
    fs::remove(platform::store_endpoint_path(store_).value());
  }
}

struct SessionSilenceCase {
  std::string mode;
  std::string message;
};

TEST_F(MaintenanceSessionTest, SilentDaemonsEndWithTheirPhasesTimeoutText) {
  // The first two modes stall before the identity is confirmed, the third after it, so the text
  // tells which phase ran out. The 1000 ms deadline fills {deadline} as "1s".
  const std::vector<SessionSilenceCase> cases = {
      {"silent", "identity not confirmed within 1s"},
      {"hang-diagnostics", "identity not confirmed within 1s"},
      {"hang-request", "request not answered within 1s"},
  };
  for (const SessionSilenceCase& row : cases) {
    SCOPED_TRACE(row.mode);
    start_standin(store_, row.mode, store_);
    const auto started = Clock::now();
    const MaintenanceAnswer answer = maintenance_request(sandbox_.data_dir(), short_config(), echo_request());
    ASSERT_NE(answer.failure(), nullptr) << "a silent daemon must never read as no daemon";
    EXPECT_EQ(*answer.failure(), row.message);
    // Two phases of one second each leave ample room below this bound.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    (void)standin_->terminate(std::chrono::seconds(5));
    standin_.reset();
    fs::remove(platform::store_endpoint_path(store_).value());
  }
}

TEST(MaintenanceDeadlineText, WholeSecondsAndTheLetterS) {
  EXPECT_EQ(deadline_text(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(deadline_text(std::chrono::seconds(300)), "300s");
  // Part seconds are dropped, not rounded: 1500 ms gives 1, not 2.
  EXPECT_EQ(deadline_text(std::chrono::milliseconds(1500)), "1s");
}

}  // namespace
}  // namespace tq::client_config::testing
