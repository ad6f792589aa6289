// Admin requests through the daemon's own MCP server (in this process,
// listening on the store's endpoint and seeing this test program as one of
// the installation's programs), and through peers that fail the session.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client_home.h"
#include "common/mcp_daemon.h"
#include "common/scoped_env.h"
#include "common/stalled_listener.h"
#include "daemon_client/admin_request.h"
#include "platform/local_endpoint.h"
#include "platform/store_naming.h"

namespace tq::client_config::testing {

using daemon_client::Json;
using daemon_client::TrayDaemonStatus;
using daemon_client::admin_call;
using daemon_client::admin_call_with_timeout;
using daemon_client::read_status_json;
namespace {

class AdminRequestTest : public ::testing::Test {
 protected:
  AdminRequestTest() {
    ::chmod(runtime_.path().c_str(), 0700);
    fs::create_directories(store_dir());
  }
  fs::path store_dir() const { return root_ / "store"; }
  fs::path canonical_store() const { return platform::canonical_path(store_dir()).value(); }

  tq::testing::TempDir root_{"tq-admin-req"};
  tq::testing::TempDir runtime_{"tq-admin-rt", tq::testing::socket_temp_directory()};
  tq::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

std::unique_ptr<mcp::testing::SocketDaemon> daemon_for(const fs::path& canonical_store) {
  mcp::testing::SocketDaemonOptions options;
  options.client_identity = true;
  options.store_folder = canonical_store;
  // The daemon's program folder is this test program's, so the session is
  // one of the installation's own programs, as the tray's would be.
  options.daemon_exe = fs::read_symlink("/proc/self/exe");
  return std::make_unique<mcp::testing::SocketDaemon>(options);
}

TEST_F(AdminRequestTest, SendsOneCustomRequestWithItsParamsAndGivesTheResult) {
  auto daemon = daemon_for(canonical_store());
  auto rotated = admin_call(store_dir(), "tavelquorn/client_token_rotate", Json{{"label", "cursor"}});
  ASSERT_TRUE(rotated.ok()) << rotated.error();
  ASSERT_TRUE(rotated.value().contains("token"));
  EXPECT_TRUE(rotated.value()["token"].is_string());

  // Without parameters; the store folder given through a link resolves to
  // the same daemon.
  const fs::path link = root_ / "link-to-store";
  fs::create_directory_symlink(store_dir(), link);
  auto listed = admin_call(link, "tavelquorn/clients_list", std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed.value()["token_labels"], Json::array({"cursor"}));
}

TEST_F(AdminRequestTest, ErrorAnswerNamesTheMethod) {
  auto daemon = daemon_for(canonical_store());
  auto answer = admin_call(store_dir(), "tavelquorn/no_such_verb", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "tavelquorn/no_such_verb failed: unknown method: tavelquorn/no_such_verb (error -32601)");
}

TEST_F(AdminRequestTest, NoDaemonFailsAtOnceWithoutStartingOne) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = admin_call(store_dir(), "tavelquorn/clients_list", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("TavelQuorn isn't running (can't reach its daemon: ", 0), 0u) << answer.error();
  EXPECT_TRUE(answer.error().ends_with("). Start it, then try again."));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A daemon that stalled with a full connection queue: the connect is held
// to the request's own deadline, as the session and the answer are.
TEST_F(AdminRequestTest, AStalledDaemonFailsWithinTheDeadline) {
  tq::testing::StalledListener stalled(platform::store_endpoint_path(canonical_store()).value());
  auto call = std::async(std::launch::async, [&] {
    return admin_call_with_timeout(store_dir(), "tavelquorn/clients_list", std::nullopt, std::chrono::milliseconds(300));
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the call did not end";
  auto answer = call.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("may be stalled"), std::string::npos) << answer.error();
}

// No store folder yet is a daemon that never ran: the answer says to start
// it. A path that cannot be a folder is named with its reason.
TEST_F(AdminRequestTest, StoreFolderThatDoesNotExist) {
  auto answer = admin_call(root_ / "missing", "tavelquorn/clients_list", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "TavelQuorn has not run yet (there is no store folder at " + (root_ / "missing").string() +
                                "). Start TavelQuorn first, then try again.");
  std::ofstream(root_ / "file") << "x";
  auto through_a_file = admin_call(root_ / "file" / "store", "tavelquorn/clients_list", std::nullopt);
  ASSERT_FALSE(through_a_file.ok());
  EXPECT_EQ(through_a_file.error().rfind("store folder " + (root_ / "file" / "store").string() + ": ", 0), 0u)
      << through_a_file.error();
}

// A peer on the store's endpoint that accepts and then either says nothing
// or hangs up at once.
class SilentPeer {
 public:
  SilentPeer(const fs::path& canonical_store, bool hang_up) {
    auto listener = platform::EndpointListener::listen(platform::store_endpoint_path(canonical_store).value());
    if (!listener.ok()) std::abort();
    listener_.emplace(std::move(listener).value());
    thread_ = std::thread([this, hang_up] {
      auto accepted = listener_->accept();
      if (accepted.ok() && !hang_up) held_ = std::move(accepted).value();
    });
  }
  ~SilentPeer() { thread_.join(); }

 private:
  std::optional<platform::EndpointListener> listener_;
  platform::UniqueFd held_;
  std::thread thread_;
};

TEST_F(AdminRequestTest, DaemonThatNeverAnswersRunsOutOfTime) {
  SilentPeer peer(canonical_store(), /*hang_up=*/false);
  const auto started = std::chrono::steady_clock::now();
  auto answer =
      admin_call_with_timeout(store_dir(), "tavelquorn/reclaim_forgotten", std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "the daemon didn't answer tavelquorn/reclaim_forgotten in time");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(AdminRequestTest, DaemonThatHangsUpFailsTheHandshake) {
  SilentPeer peer(canonical_store(), /*hang_up=*/true);
  auto answer = admin_call(store_dir(), "tavelquorn/clients_list", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("couldn't talk to the daemon: ", 0), 0u) << answer.error();
}

// A daemon side on the store's endpoint that plays a script of lines with
// the one client that connects.
class LinePeer {
 public:
  using Script = std::function<void(LinePeer&, int fd)>;
  LinePeer(const fs::path& canonical_store, Script script) {
    auto listener = platform::EndpointListener::listen(platform::store_endpoint_path(canonical_store).value());
    if (!listener.ok()) std::abort();
    listener_.emplace(std::move(listener).value());
    thread_ = std::thread([this, script = std::move(script)] {
      auto accepted = listener_->accept();
      if (accepted.ok()) script(*this, accepted.value().get());
    });
  }
  ~LinePeer() {
    if (thread_.joinable()) thread_.join();
  }
  // What the client sent, once it has closed the connection.
  std::vector<Json> finish() {
    thread_.join();
    return received_;
  }

  // The next line; empty once the client has closed the connection.
  std::string read_line(int fd) {
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buffer_.substr(0, buffer_.find('\n'));
    buffer_.erase(0, line.size() + 1);
    return line;
  }
  void receive(int fd) { received_.push_back(Json::parse(read_line(fd), nullptr, false)); }
  void send(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  }
  void until_closed(int fd) {
    while (!read_line(fd).empty()) {
    }
  }

 private:
  std::optional<platform::EndpointListener> listener_;
  std::string buffer_;
  std::vector<Json> received_;
  std::thread thread_;
};

constexpr char kInitializeAnswer[] =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{}}})";

// A daemon side that talks first: a notification and a ping request of its
// own arrive before the initialize answer, and an answer to another id
// before the request's own.
void chatty_script(LinePeer& peer, int fd) {
  peer.receive(fd);  // initialize
  peer.send(fd, R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  peer.send(fd, R"({"jsonrpc":"2.0","id":"s1","method":"ping"})");
  peer.send(fd, kInitializeAnswer);
  peer.receive(fd);  // the ping's answer
  peer.receive(fd);  // initialized
  peer.receive(fd);  // the request
  peer.send(fd, R"({"jsonrpc":"2.0","id":99,"result":{"stray":true}})");
  peer.send(fd, R"({"jsonrpc":"2.0","id":2,"result":{"done":true}})");
  peer.until_closed(fd);
}

TEST_F(AdminRequestTest, SessionSpeaksAsTheInternalClientAndSkipsWhatIsNotItsAnswer) {
  LinePeer peer(canonical_store(), chatty_script);
  auto answer = admin_call(store_dir(), "tavelquorn/compact", Json{{"force", true}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), Json({{"done", true}}));

  const std::vector<Json> sent = peer.finish();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["method"], "initialize");
  EXPECT_EQ(sent[0]["params"], Json::parse(R"({"protocolVersion":"2026-07-28","capabilities":{},)"
                                           R"("clientInfo":{"name":"tavelquorn-internal","version":"2.1.2"}})"));
  EXPECT_EQ(sent[1], Json::parse(R"({"jsonrpc":"2.0","id":"s1","result":{}})"));
  EXPECT_EQ(sent[2], Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(sent[3]["method"], "tavelquorn/compact");
  EXPECT_EQ(sent[3]["params"], Json({{"force", true}}));
}

// What the daemon's answer line holds is read by one set of rules: a line
// that another reader could take another way is refused with the fault
// named, never read as one of its meanings.
TEST_F(AdminRequestTest, AnAnswerLineIsReadStrictlyOrRefused) {
  struct Row {
    std::string line;
    std::optional<Json> result;  // none: refused
    std::string fault;           // what the refusal names
  };
  const std::vector<Row> rows = {
      {R"({"jsonrpc":"2.0","id":2,"result":{"done":true}})", Json{{"done", true}}, ""},
      {R"({"id":2,"result":{"n":18446744073709551615,"list":[1,"a"]},"jsonrpc":"2.0","extra":{"x":1}})",
       Json{{"n", 18446744073709551615ull}, {"list", Json::array({1, "a"})}}, ""},
      {R"({"jsonrpc":"2.0","id":2,"result":null})", Json(nullptr), ""},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\r", Json::object(), ""},
      {R"({"jsonrpc":"2.0","id":2,"result":{"done":true,"done":false}})", std::nullopt, "duplicate field `done`"},
      {R"({"jsonrpc":"2.0","id":2,"id":3,"result":{}})", std::nullopt, "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","id":2,"result":{},"result":{"done":true}})", std::nullopt, "duplicate field `result`"},
      {R"({"jsonrpc":"2.0","id":2,"result":{},"extra":{"a":1,"a":2}})", std::nullopt, "duplicate field `a`"},
      {R"({"jsonrpc":"2.0","id":2,"result":{},"extra":1,"extra":2})", std::nullopt, "duplicate field `extra`"},
      {R"({"jsonrpc":"2.0","id":2,"result":{"deep":[{"k":1,"k":1}]}})", std::nullopt, "duplicate field `k`"},
      {R"({"jsonrpc":"2.0","id":2,"result":{}} {"jsonrpc":"2.0"})", std::nullopt, "trailing characters"},
      {R"({"jsonrpc":"2.0","id":2,"result":{}}x)", std::nullopt, "trailing characters"},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"\xff\"}", std::nullopt, "invalid unicode code point"},
      {R"({"jsonrpc":"2.0","id":2,"error":"it broke"})", std::nullopt, "invalid type: string \"it broke\""},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":"-1","message":"m"}})", std::nullopt, "invalid type: string \"-1\""},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-1}})", std::nullopt, "missing field `message`"},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", std::nullopt, "invalid type: integer `7`"},
      {R"({"jsonrpc":"1.0","id":2,"result":{}})", std::nullopt, "invalid value: string \"1.0\""},
      {R"({"id":2,"result":{}})", std::nullopt, "missing field `jsonrpc`"},
      {R"(["2.0",2,null,{"done":true}])", std::nullopt, "invalid type: sequence, expected an object"},
      {R"("answer")", std::nullopt, "expected an object"},
  };
  for (const Row& row : rows) {
    // Shakes hands as the daemon does, then answers the request with the row's line.
    LinePeer peer(canonical_store(), [&row](LinePeer& p, int fd) {
      p.read_line(fd);  // initialize
      p.send(fd, kInitializeAnswer);
      p.read_line(fd);  // initialized
      p.read_line(fd);  // the request
      p.send(fd, row.line);
      p.until_closed(fd);
    });
    auto answer = admin_call(store_dir(), "tavelquorn/compact", std::nullopt);
    if (row.result) {
      ASSERT_TRUE(answer.ok()) << row.line << ": " << answer.error();
      EXPECT_EQ(answer.value(), *row.result) << row.line;
      continue;
    }
    ASSERT_FALSE(answer.ok()) << row.line << " was read as " << answer.value().dump();
    EXPECT_EQ(answer.error().rfind("tavelquorn/compact failed: the daemon sent a line that is not a JSON-RPC message: ", 0),
              0u)
        << answer.error();
    EXPECT_NE(answer.error().find(row.fault), std::string::npos) << row.line << ": " << answer.error();
  }
}

TEST(TrayDaemonStatus, ReadsTheStatusAnswer) {
  const std::vector<std::pair<std::string, TrayDaemonStatus>> cases = {
      {R"({"status":"running","last_start_failure":null})", TrayDaemonStatus::kRunning},
      {R"({"status":"running","last_start_failure":{"error":"x"}})", TrayDaemonStatus::kRunning},
      {R"({"status":"degraded"})", TrayDaemonStatus::kDegraded},
      {R"({"status":"unreachable"})", TrayDaemonStatus::kUnreachable},
      {R"({"status":"not_running","last_start_failure":null})", TrayDaemonStatus::kNotRunning},
      {R"({"status":"not_running"})", TrayDaemonStatus::kNotRunning},
      {R"({"status":"not_running","last_start_failure":{"error":"x"}})", TrayDaemonStatus::kStartFailed},
      {R"({"status":"sleeping"})", TrayDaemonStatus::kUnknown},
      {R"({"status":1})", TrayDaemonStatus::kUnknown},
      {"not json", TrayDaemonStatus::kUnknown},
      {R"({"status":"running","clients":[{"name":"a"}],"status_text":"x"})", TrayDaemonStatus::kRunning},
      // Read by one set of rules: a status that one reader could take as
      // "running" and another as "not running" is no status.
      {R"({"status":"running","status":"not_running"})", TrayDaemonStatus::kUnknown},
      {R"({"status":"not_running","last_start_failure":null,"last_start_failure":{"error":"x"}})",
       TrayDaemonStatus::kUnknown},
      {R"({"status":"running","clients":{"a":1,"a":2}})", TrayDaemonStatus::kUnknown},
      {R"({"status":"running"} {"status":"degraded"})", TrayDaemonStatus::kUnknown},
      {R"(["running"])", TrayDaemonStatus::kUnknown},
      {"{\"status\":\"running\",\"note\":\"\xc3\"}", TrayDaemonStatus::kUnknown},
      {"{\"status\":\"running\",\"pad\":\"" + std::string(2u << 20, 'x') + "\"}", TrayDaemonStatus::kUnknown},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_status_json(text), expected) << text;
}

}  // namespace
}  // namespace tq::client_config::testing
