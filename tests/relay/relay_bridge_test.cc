// The bridge from the relay to the daemon's pipe, with a stand-in daemon on
// the store's socket that records every line it gets: the role line with
// the trimmed secret, forwarded messages in their forwarded form and only
// those, answers back to the relay without their line ends, the single
// retry when the daemon refuses the role line, and the daemon's end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "local_state/runtime_folder.h"
#include "dial_run.h"
#include "platform/local_endpoint.h"
#include "platform/store_naming.h"
#include "relay/daemon_link.h"

namespace tq::relay::standin {
namespace {

using namespace std::chrono_literals;

// Lines read from one connection until it ends (or `stop` says so).
std::vector<std::string> read_lines(int fd, const std::function<bool(const std::string&)>& on_line) {
  std::vector<std::string> lines;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return lines;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      lines.push_back(line);
      if (!on_line(line)) return lines;
    }
  }
}

void write_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

class StandinDaemon {
 public:
  // kChatter writes a line of its own as soon as the role line is in.
  enum class Mode { kServe, kRefuse, kChatter };

  // `secret_after`: the secret file appears that much later, as with a
  // daemon that is still starting.
  StandinDaemon(const std::filesystem::path& store, Mode mode, std::string secret_file_text = "  TQRS1-secret \n",
                std::chrono::milliseconds secret_after = 0ms)
      : mode_(mode) {
    auto runtime = daemon::runtime_dir(store);
    std::filesystem::create_directories(runtime.value());
    secret_writer_ = std::thread([path = runtime.value() / "relay_role.secret", secret_file_text, secret_after] {
      std::this_thread::sleep_for(secret_after);
      std::ofstream(path.string() + ".tmp") << secret_file_text;
      std::filesystem::rename(path.string() + ".tmp", path);
    });
    if (secret_after == 0ms) secret_writer_.join();
    auto endpoint = platform::store_endpoint_path(store);
    auto listener = platform::EndpointListener::listen(endpoint.value());
    if (!listener.ok()) {
      ADD_FAILURE() << listener.error().message;
      return;
    }
    listener_.emplace(std::move(listener).value());
    thread_ = std::thread([this] { serve(); });
  }
  ~StandinDaemon() {
    stop_ = true;
    if (listener_) ::shutdown(listener_->native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (secret_writer_.joinable()) secret_writer_.join();
  }

  std::vector<std::vector<std::string>> connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      auto client = listener_->accept();
      if (!client.ok()) continue;
      const int fd = client.value().get();
      size_t index;
      {
        std::lock_guard lock(mutex_);
        index = connections_.size();
        connections_.emplace_back();
      }
      bool first = true;
      read_lines(fd, [&](const std::string& line) {
        {
          std::lock_guard lock(mutex_);
          connections_[index].push_back(line);
        }
        if (mode_ == Mode::kRefuse) return false;
        if (first) {
          first = false;
          if (mode_ == Mode::kChatter) write_text(fd, R"({"jsonrpc":"2.0","method":"notifications/hello"})" "\n");
          return true;
        }
        const Json message = Json::parse(line);
        if (message.contains("id")) {
          write_text(fd, R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{"answered":"ok"}})" + "\r\n");
        }
        return message.value("method", "") != "ping";
      });
    }
  }

  Mode mode_;
  std::optional<platform::EndpointListener> listener_;
  std::thread thread_;
  std::thread secret_writer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::vector<std::string>> connections_;
};

TEST(RelayBridge, OnlyAllowedMessagesReachTheDaemonInTheirForwardedForm) {
  RelayStandin relay;
  DialRun run(&steady_relay_clock());
  StandinDaemon daemon(run.settings().data_folder, StandinDaemon::Mode::kServe);
  run.start(relay, relay.url("/device"));
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with_any(c); }));
  // Numbers travel as the relay wrote them: no double holds this one.
  relay.send(0, R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"_meta": {"x": 1.50, )"
                R"("n": 123456789012345678901234567890}}})");
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return c[0]["received"].size() >= 2; }));
  relay.send(0, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  relay.send(0, R"({"jsonrpc":"2.0","id":5,"result":{}})");
  relay.send(0, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  relay.send(0, R"({"jsonrpc":"2.0","id":6,"method":"sampling/createMessage"})");
  relay.send(0, R"({"jsonrpc":"2.0","id":7,"method":"tavelquorn/stop"})");
  relay.send(0, R"({"tavelquorn_relay_control":"pairing_code","pairing_code":"LATE"})");
  relay.send(0, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");

  // The daemon answered the ping and closed its side: a clean end.
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->failure) << *outcome->failure;
  const auto seen = daemon.connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{
                         R"({"tavelquorn_role":"remote","relay_secret":"TQRS1-secret"})",
                         R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"x":1.50,)"
                         R"("n":123456789012345678901234567890}}})",
                         R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                         R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                     }));
  // Answers reach the relay as text frames without their "\r\n": the
  // daemon's, and the client's own to the requests it may not forward
  // (none to a response, a batch or a notification).
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return c[0]["received"].size() >= 5; }));
  const Json received = relay.connection(0)["received"];
  ASSERT_EQ(received.size(), 5u) << received.dump();
  EXPECT_EQ(received[1], R"({"jsonrpc":"2.0","id":1,"result":{"answered":"ok"}})");
  const std::vector<std::string> rest = {received[2], received[3], received[4]};
  EXPECT_THAT(rest, ::testing::UnorderedElementsAre(
                        R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"sampling/createMessage is not available to remote clients"}})",
                        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"tavelquorn/stop is not available to remote clients"}})",
                        R"({"jsonrpc":"2.0","id":2,"result":{"answered":"ok"}})"));
  EXPECT_EQ(run.log().count_containing("dropped a message the relay may not forward"), 4u);
  EXPECT_EQ(run.log().count_containing("pairing code"), 0u);
  EXPECT_EQ(run.log().count_containing("[relay-client] first MCP message arrived; connecting to the local TavelQuorn "
                                       "daemon (store " +
                                       run.settings().data_folder.string() + "), spawning it if nobody's listening yet"),
            1u);
  EXPECT_EQ(run.log().count_containing("TQRS1-secret"), 0u);
  EXPECT_EQ(run.log().count_containing(R"([relay-client] {"status":"connected"})"), 1u);
}

// A refusal of the role line is retried once; data before the first
// request is not.
TEST(RelayBridge, ADaemonThatRefusesTheRoleLineOrWritesFirstEndsTheConnection) {
  const struct {
    StandinDaemon::Mode mode;
    const char* error;
    size_t retries;
  } cases[] = {
      {StandinDaemon::Mode::kRefuse, "the daemon closed the connection after the role line", 1},
      {StandinDaemon::Mode::kChatter, "the daemon sent data before the first request", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    RelayStandin relay;
    DialRun run(&steady_relay_clock());
    StandinDaemon daemon(run.settings().data_folder, c.mode);
    // Either ends the probe at once; a long window keeps a busy machine
    // from mistaking a slow answer for silence.
    run.settings().daemon_link.probe = 5s;
    run.start(relay, relay.url("/device"));
    ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with_any(c); }));
    relay.send(0, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    auto outcome = run.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->failure,
              std::string("cannot reach the TavelQuorn daemon: ") + c.error + "; is TavelQuorn running?");
    EXPECT_EQ(run.log().count_containing("[relay-client] the daemon closed the connection; retrying once"), c.retries);
    EXPECT_EQ(daemon.connections().size(), c.retries + 1);
  }
}

TEST(RelayBridge, AnEmptySecretFileEndsTheConnectionWithoutARetry) {
  RelayStandin relay;
  DialRun run(&steady_relay_clock());
  StandinDaemon daemon(run.settings().data_folder, StandinDaemon::Mode::kServe, " \n");
  run.start(relay, relay.url("/device"));
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with_any(c); }));
  relay.send(0, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure,
            "cannot reach the TavelQuorn daemon: couldn't read the relay secret (the relay secret file is empty; restart "
            "TavelQuorn to issue a new one). next: restart TavelQuorn so it issues a new one; is TavelQuorn running?");
  EXPECT_EQ(run.log().count_containing("retrying once"), 0u);
}

TEST(RelayBridge, ASecretThatAppearsHalfASecondLateIsWaitedFor) {
  RelayStandin relay;
  DialRun run(&steady_relay_clock());
  StandinDaemon daemon(run.settings().data_folder, StandinDaemon::Mode::kServe, "TQRS1-late", 500ms);
  run.start(relay, relay.url("/device"));
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with_any(c); }));
  relay.send(0, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->failure) << *outcome->failure;
  ASSERT_EQ(daemon.connections().size(), 1u);
  EXPECT_EQ(daemon.connections()[0][0], R"({"tavelquorn_role":"remote","relay_secret":"TQRS1-late"})");
}

TEST(RelayBridge, TheRoleLineEscapesTheSecretAsJson) {
  EXPECT_EQ(remote_role_line("a\"b\\c"), "{\"tavelquorn_role\":\"remote\",\"relay_secret\":\"a\\\"b\\\\c\"}\n");
}

}  // namespace
}  // namespace tq::relay::standin
