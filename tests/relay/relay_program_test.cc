// The relay client program end to end: a remote MCP client speaks through
// the loopback relay and the program to the real daemon of a sandboxed
// store, started from the same installation folder. Recall works, writing
// waits for the person's permission for that very grant whatever the relay
// claims (the person allows it on the Account page: exactly that client,
// until it is disconnected), a client disconnected on this computer reads
// nothing either until it is allowed again, and the daemon's own methods
// never get through. Also the program's start-up failure and a relay that
// needs a person.
#include <gtest/gtest.h>

#include "account_pages/account_page_ops.h"
#include "account_service.h"
#include "common/mcp_daemon.h"
#include "common/run_program.h"
#include "common/scoped_env.h"
#include "daemon_process.h"
#include "records/relay_status.h"
#include "relay/relay_identity.h"
#include "relay_standin.h"
#include "state/relay_grants.h"

namespace tq::relay::standin {
namespace {

using namespace std::chrono_literals;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;

class RelayClientProcess {
 public:
  RelayClientProcess(DaemonSandbox& sandbox, const std::map<std::string, std::string>& extra) {
    const std::filesystem::path program =
        sandbox.link_program(std::filesystem::path(TQ_BIN_DIR) / "tavelquorn_relay_client");
    stderr_path_ = sandbox.root() / "relay-client.stderr";
    std::map<std::string, std::string> env = sandbox.env();
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> list;
    for (const auto& [k, v] : env) list.push_back(k + "=" + v);
    platform::SpawnOptions options;
    options.program = program;
    options.env = list;
    options.stdin_redirect = platform::StdioRedirect::null();
    options.stdout_redirect = platform::StdioRedirect::null();
    options.stderr_redirect = platform::StdioRedirect::to_file(stderr_path_);
    auto spawned = platform::spawn_process(options);
    EXPECT_TRUE(spawned.ok());
    if (spawned.ok()) child_.emplace(std::move(spawned).value());
  }
  ~RelayClientProcess() {
    if (child_) (void)child_->terminate(5s);
  }
  std::string said() const {
    auto text = base::read_file(stderr_path_);
    return text.ok() ? *text : std::string();
  }
  std::optional<platform::ExitStatus> wait(std::chrono::seconds limit) {
    auto ended = child_->wait_for(limit);
    if (ended.ok() && ended.value()) return *ended.value();
    return std::nullopt;
  }

 private:
  std::filesystem::path stderr_path_;
  std::optional<platform::ChildProcess> child_;
};

std::string scoped_call(int id, const std::string& tool, const Json& arguments, const std::string& grant,
                        bool read_only) {
  Json params = {{"name", tool}, {"arguments", arguments}};
  params["_meta"]["io.tavelquorn/relay_scope"] = {
      {"grant_id", grant}, {"read_only", read_only}, {"partitions", Json::array()}};
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump();
}

// The answer with this id among what the relay received, or null.
Json answer(const Json& connection, int id) {
  for (const Json& text : connection["received"]) {
    if (!text.is_string()) continue;
    Json message = Json::parse(text.get<std::string>(), nullptr, false);
    if (message.is_object() && message.value("id", Json()) == id) return message;
  }
  return Json();
}

class RelayProgram : public ::testing::Test {
 protected:
  Json ask(const std::string& request, int id) {
    relay_.send(0, request);
    Json got;
    EXPECT_TRUE(relay_.wait_until(
        [&](const Json& c) { return !c.empty() && !(got = answer(c[0], id)).is_null(); }, 90s))
        << "no answer to " << request << "; the client said:\n"
        << client_->said();
    return got;
  }
  std::map<std::string, std::string> client_env(const std::string& path) {
    return {{"TAVELQUORN_RELAY_URL", relay_.url(path)},
            {"TAVELQUORN_RELAY_AUTH", "device"},
            {"SSL_CERT_FILE", relay_.ca_file().string()},
            {"TAVELQUORN_ACCOUNT_DIR", (sandbox_.root() / "account").string()}};
  }

  // The daemon started, the relay client connected to the relay, and a
  // remote client's session opened through them.
  void serve_a_remote_client() {
    daemon_.emplace(sandbox_);
    ASSERT_TRUE(daemon_->wait_until_listening());
    client_.emplace(sandbox_, client_env("/device"));
    ASSERT_TRUE(relay_.wait_until([](const Json& c) { return !c.empty() && c[0]["open"] == true; }, 30s))
        << client_->said();
    ASSERT_TRUE(ask(daemon::testing::initialize_request(1, "chatgpt"), 1).contains("result"));
    relay_.send(0, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  DaemonSandbox sandbox_;
  RelayStandin relay_;
  std::optional<RelayClientProcess> client_;
  // Stopped before the relay client, as a test's own daemon is.
  std::optional<DaemonProcess> daemon_;
};

std::string error_code(const Json& reply) {
  if (reply.contains("error")) return reply["error"].value("data", Json::object()).value("error_code", "?");
  if (reply["result"].value("isError", false)) return "tool error";
  return "";
}

TEST_F(RelayProgram, ARemoteClientRecallsAndWritesOnlyWhatItsGrantAllows) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  client_.emplace(sandbox_, client_env("/device"));
  ASSERT_TRUE(relay_.wait_until([](const Json& c) { return !c.empty() && c[0]["open"] == true; }, 30s))
      << client_->said();
  // Connected but not yet reached by anyone: nothing would make the tray
  // share again at its next start.
  const std::filesystem::path identity_file = std::filesystem::path(sandbox_.data_dir()) / kRelayIdentityFile;
  EXPECT_FALSE(std::filesystem::exists(identity_file));

  const Json init = ask(daemon::testing::initialize_request(1, "chatgpt"), 1);
  EXPECT_TRUE(init.contains("result")) << init.dump();
  EXPECT_TRUE(std::filesystem::exists(identity_file));
  relay_.send(0, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // The relay claims full access for g1; the person has not allowed writing.
  const Json note = {{"text", "The lighthouse keeper logs the storm at dawn"}};
  EXPECT_EQ(error_code(ask(scoped_call(2, "remember", note, "g1", false), 2)), "relay_scope");

  const std::filesystem::path store = std::filesystem::canonical(sandbox_.data_dir());
  ASSERT_TRUE(state::allow_relay_grant_writing(store, "g1", {}).ok());
  const Json saved = ask(scoped_call(3, "remember", note, "g1", false), 3);
  EXPECT_EQ(error_code(saved), "") << saved.dump();
  // Another grant claiming the same is still read-only.
  EXPECT_EQ(error_code(ask(scoped_call(4, "remember", note, "g2", false), 4)), "relay_scope");

  const Json recalled = ask(scoped_call(5, "recall", {{"query", "lighthouse storm"}}, "g2", true), 5);
  EXPECT_EQ(error_code(recalled), "") << recalled.dump();
  EXPECT_NE(recalled.dump().find("lighthouse keeper"), std::string::npos) << recalled.dump();

  // The daemon's own methods never leave the client, which answers them
  // itself as the daemon answers a remote client; the next request still
  // reaches the daemon, which is still running.
  const Json refused = ask(R"({"jsonrpc":"2.0","id":6,"method":"tavelquorn/stop"})", 6);
  EXPECT_EQ(refused.value("error", Json()), Json::parse(R"({"code":-32601,"message":"tavelquorn/stop is not available to remote clients"})"))
      << refused.dump();
  const Json pong = ask(R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 7);
  EXPECT_TRUE(pong.contains("result")) << pong.dump();
  EXPECT_NE(client_->said().find("[relay-client] dropped a message the relay may not forward"), std::string::npos);
  EXPECT_NE(client_->said().find("[relay-client] connected to relay; waiting to be paired"), std::string::npos);
  EXPECT_NE(client_->said().find("[relay-client] first MCP message arrived"), std::string::npos);
}

// The relay states a client's id as its grant. Only the person's approval
// on this computer's Account page lets it save; another id is still served
// read-only whatever the relay claims, and the same one after "Disconnect"
// is served nothing.
TEST_F(RelayProgram, TheAccountPageApprovalLetsExactlyThatClientSaveUntilDisconnected) {
  account::test::AccountService service;
  if (service.base().empty()) GTEST_SKIP() << "the loopback account service did not start";
  account::test::Computer computer;
  service.register_device(account::test::kAccount, computer.device);
  computer.enrol(service, account::test::kAccount);
  const std::string allowed = "01J0000000000000000RELAYA1";
  const std::string other = "01J0000000000000000RELAYB2";
  for (const std::string& id : {allowed, other}) {
    service.control("relay-clients", {{"account", account::test::kAccount},
                                      {"client", {{"id", id}, {"approved", false}, {"client_name", "ChatGPT"}}}});
  }
  ASSERT_NO_FATAL_FAILURE(serve_a_remote_client());

  const std::filesystem::path store = std::filesystem::canonical(sandbox_.data_dir());
  account_pages::AccountPageOps::Outside outside = account_pages::AccountPageOps::real_outside();
  account_pages::AccountPageOps ops(outside);
  const auto page = [&](const Json& message) {
    tq::testing::ScopedEnv api("TAVELQUORN_API", service.base());
    tq::testing::ScopedEnv dir("TAVELQUORN_DIR", store.string());
    // The page finds this computer's daemon in the sandbox's runtime
    // folder, not in the one every program of this user shares.
    tq::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", sandbox_.runtime_base().string());
    return ops.handle(computer.dir.path(), message.dump());
  };
  const Json note = {{"text", "The lighthouse keeper logs the storm at dawn"}};
  int id = 2;
  const auto remember_as = [&](const std::string& grant) {
    const int asked = id++;
    return error_code(ask(scoped_call(asked, "remember", note, grant, false), asked));
  };
  EXPECT_EQ(remember_as(allowed), "relay_scope");

  // Ticked "Read only": still no saving.
  Json answer = page({{"op", "relay_approve"}, {"id", allowed}, {"read_only", true}, {"partitions", Json::array()}});
  EXPECT_EQ(answer.value("message", ""), "Allowed. It can use your memories from its next request.") << answer.dump();
  EXPECT_EQ(remember_as(allowed), "relay_scope");

  answer = page({{"op", "relay_approve"}, {"id", allowed}, {"read_only", false}, {"partitions", Json::array()}});
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(remember_as(allowed), "");
  EXPECT_EQ(remember_as(other), "relay_scope");

  answer = page({{"op", "relay_disconnect"}, {"id", allowed}});
  EXPECT_EQ(answer.value("message", ""), "Disconnected. That app can't reach your memories any more.")
      << answer.dump();
  // The relay replays the grant it had: this computer serves it nothing.
  EXPECT_EQ(remember_as(allowed), "relay_disconnected");

  // Partitions chosen on the page are the ones the grant may write in.
  const std::string work = "01J00000000000000000000WRK";
  answer = page({{"op", "relay_approve"}, {"id", other}, {"read_only", false}, {"partitions", Json::array({work})}});
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(state::relay_grant_write_partitions(store, other), (std::vector<std::string>{work}));
}

// `tavelquorn_account relay-disconnect` shuts the client out of this
// computer's memories, reads included, though the relay keeps forwarding
// its grant; another client still reads, and `relay-allow` lets it back in.
TEST_F(RelayProgram, AClientDisconnectedOnThisComputerReadsNothingUntilAllowedAgain) {
  account::test::AccountService service;
  if (service.base().empty()) GTEST_SKIP() << "the loopback account service did not start";
  account::test::Computer computer;
  service.register_device(account::test::kAccount, computer.device);
  computer.enrol(service, account::test::kAccount);
  const std::string gone = "01J0000000000000000RELAYC3";
  const std::string other = "01J0000000000000000RELAYD4";
  const auto connect_app = [&](const std::string& id) {
    service.control("relay-clients", {{"account", account::test::kAccount},
                                      {"client", {{"id", id}, {"approved", true}, {"client_name", "ChatGPT"}}}});
  };
  connect_app(gone);
  connect_app(other);
  ASSERT_NO_FATAL_FAILURE(serve_a_remote_client());

  const std::filesystem::path store = std::filesystem::canonical(sandbox_.data_dir());
  const std::string fact = "The lighthouse keeper logs the storm at dawn";
  ASSERT_TRUE(state::allow_relay_grant_writing(store, other, {}).ok());
  int id = 2;
  const auto call = [&](const std::string& tool, const Json& arguments, const std::string& grant) {
    const int asked = id++;
    return ask(scoped_call(asked, tool, arguments, grant, tool != "remember"), asked);
  };
  ASSERT_EQ(error_code(call("remember", {{"text", fact}}, other)), "");

  const auto tool = [&](const std::vector<std::string>& words) {
    const std::vector<std::string> env = {
        "HOME=" + (sandbox_.root() / "home").string(),
        "PATH=/usr/bin:/bin",
        "TAVELQUORN_ACCOUNT_DIR=" + computer.dir.path().string(),
        "TAVELQUORN_DIR=" + store.string(),
        "TAVELQUORN_API=" + service.base(),
        "TAVELQUORN_KEYSTORE=file",
        "XDG_RUNTIME_DIR=" + sandbox_.runtime_base().string(),
    };
    return tq::testing::run_program(std::string(TQ_BIN_DIR) + "/tavelquorn_account", words, 1u << 20, env);
  };
  struct Read {
    const char* tool;
    Json arguments;
  };
  const std::vector<Read> reads = {{"recall", {{"query", "lighthouse storm"}}},
                                   {"list_memories", {{"limit", 10}, {"partition", "all"}}}};
  const auto reads_the_fact = [&](const std::string& grant) {
    for (const Read& read : reads) {
      const Json reply = call(read.tool, read.arguments, grant);
      EXPECT_EQ(error_code(reply), "") << read.tool << ": " << reply.dump();
      EXPECT_NE(reply.dump().find(fact), std::string::npos) << read.tool << ": " << reply.dump();
    }
  };
  reads_the_fact(gone);

  const tq::testing::ProgramRun disconnected = tool({"relay-disconnect", gone});
  ASSERT_EQ(disconnected.exit_code, 0) << disconnected.out << disconnected.err;
  EXPECT_EQ(disconnected.out, "Disconnected.\n");
  // The relay keeps forwarding the grant it had.
  for (const Read& read : reads) {
    const Json reply = call(read.tool, read.arguments, gone);
    EXPECT_EQ(error_code(reply), "relay_disconnected") << read.tool << ": " << reply.dump();
    EXPECT_EQ(reply.dump().find("lighthouse"), std::string::npos) << read.tool << ": " << reply.dump();
  }
  EXPECT_EQ(error_code(call("remember", {{"text", "the tide turns at noon"}}, gone)), "relay_disconnected");
  const auto tools_offered = [&](const std::string& grant) {
    Json params = Json::object();
    params["_meta"]["io.tavelquorn/relay_scope"] = {
        {"grant_id", grant}, {"read_only", true}, {"partitions", Json::array()}};
    const int asked = id++;
    const Json listed =
        ask(Json{{"jsonrpc", "2.0"}, {"id", asked}, {"method", "tools/list"}, {"params", params}}.dump(), asked);
    return listed["result"].value("tools", Json::array()).size();
  };
  EXPECT_EQ(tools_offered(gone), 0u);
  EXPECT_GT(tools_offered(other), 0u);
  reads_the_fact(other);

  // Connected again, and allowed again on this computer.
  connect_app(gone);
  const tq::testing::ProgramRun allowed = tool({"relay-allow", gone, "--read-only"});
  ASSERT_EQ(allowed.exit_code, 0) << allowed.out << allowed.err;
  reads_the_fact(gone);
}

// A line the relay client cannot read, which it never forwards, is
// answered as the daemon answers the same line on its own socket, word for
// word: by the request's own id for a key given twice, by a parse error
// with no id where no single id can be read. Before the first request that
// reaches the daemon too, and the conversation goes on after them.
TEST_F(RelayProgram, ALineTheClientCannotReadIsAnsweredAsTheDaemonAnswersItLocally) {
  daemon_.emplace(sandbox_);
  ASSERT_TRUE(daemon_->wait_until_listening());
  client_.emplace(sandbox_, client_env("/device"));
  // Open, and its pairing request in: what comes next is an answer.
  ASSERT_TRUE(relay_.wait_until(
      [](const Json& c) { return !c.empty() && c[0]["open"] == true && !c[0]["received"].empty(); }, 30s))
      << client_->said();
  mcp::testing::RawClient local(daemon::testing::endpoint_of(sandbox_));
  ASSERT_TRUE(local.initialize("local-client").contains("result"));

  const struct {
    const char* what;
    std::string line;
    Json id;
    int code;
  } cases[] = {
      {"a key repeated inside params, before the first request",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"remember","arguments":{"text":"a","text":"b"}}})",
       2, -32602},
      {"a key repeated inside params",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"recall","name":"forget"}})", 3, -32602},
      {"params given twice", R"({"jsonrpc":"2.0","id":"four","method":"tools/list","params":{},"params":{}})", "four",
       -32602},
      {"a key repeated at the request's top level", R"({"jsonrpc":"2.0","id":5,"method":"ping","method":"tools/list"})",
       5, -32600},
      {"the id given twice", R"({"jsonrpc":"2.0","id":6,"id":7,"method":"ping"})", nullptr, -32700},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"requestId":2}})",
       nullptr, -32700},
      {"not JSON", R"({"jsonrpc":"2.0","id":8,"method":"ping")", nullptr, -32700},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = relay_.connection(0)["received"].size();
    relay_.send(0, c.line);
    ASSERT_TRUE(relay_.wait_until([&](const Json& all) { return all[0]["received"].size() > before; }, 30s))
        << client_->said();
    const std::string through_relay = relay_.connection(0)["received"][before].get<std::string>();
    local.send(c.line + "\n");
    const std::optional<std::string> on_the_socket = local.read_line(30s);
    ASSERT_TRUE(on_the_socket);
    EXPECT_EQ(through_relay, *on_the_socket);
    const Json answer = Json::parse(through_relay);
    EXPECT_EQ(answer["id"], c.id) << through_relay;
    EXPECT_EQ(answer["error"]["code"], c.code) << through_relay;
    if (first) {
      // Answered while the client still waited for its first MCP message.
      first = false;
      EXPECT_EQ(client_->said().find("[relay-client] first MCP message arrived"), std::string::npos);
      EXPECT_TRUE(ask(daemon::testing::initialize_request(1, "chatgpt"), 1).contains("result"));
    }
  }
  const Json pong = ask(R"({"jsonrpc":"2.0","id":9,"method":"ping"})", 9);
  EXPECT_TRUE(pong.contains("result")) << pong.dump();
}

TEST_F(RelayProgram, ARelayThatNeedsAnAccountLeavesTheClientWaitingForAPerson) {
  // A computer paired before: its identity is read, and shown by its id only.
  std::filesystem::create_directories(sandbox_.data_dir());
  const RelayIdentity paired{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAW"};
  ASSERT_TRUE(relay::keep_relay_identity(sandbox_.data_dir(), paired).ok());
  client_.emplace(sandbox_, client_env("/unauthorized"));
  const std::filesystem::path status = sandbox_.data_dir() / "relay_status.json";
  const std::string needs =
      "needs-account: the relay needs this computer signed in to a TavelQuorn account (a free one is enough)";
  // The status is written just before the line that announces the wait.
  std::optional<records::RelayStatusFile> read;
  for (int i = 0; i < 2000 && client_->said().find("checking again in") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  read = records::read_relay_status(sandbox_.data_dir());
  ASSERT_TRUE(read) << client_->said();
  EXPECT_EQ(read->state, "waiting_for_person");
  EXPECT_EQ(read->detail, needs);
  const std::string said = client_->said();
  EXPECT_NE(said.find("[relay-client] authenticating as Device\n"), std::string::npos) << said;
  EXPECT_NE(said.find("[relay-client] " + needs + "; checking again in 60s\n"), std::string::npos) << said;
  // The device id is shown, the secret never.
  EXPECT_NE(said.find("[relay-client] device id: " + paired.device_id), std::string::npos) << said;
  EXPECT_EQ(said.find(paired.device_secret), std::string::npos);
  EXPECT_EQ(said.find(R"([relay-client] {"status":"ready"})"), std::string::npos) << said;
  EXPECT_NE(said.find(R"([relay-client] {"status":"needs_sign_in"})"), std::string::npos) << said;
}

TEST_F(RelayProgram, WithoutAnAddressTheProgramStopsBeforeTouchingAnything) {
  std::map<std::string, std::string> env = client_env("/device");
  env.erase("TAVELQUORN_RELAY_URL");
  sandbox_.env().erase("TAVELQUORN_RELAY_URL");
  client_.emplace(sandbox_, env);
  auto ended = client_->wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
  EXPECT_EQ(client_->said(),
            "Error: \"TAVELQUORN_RELAY_URL is not set (no config file yet; e.g. "
            "TAVELQUORN_RELAY_URL=wss://relay.tavelquorn.com/device)\"\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox_.data_dir()));
}

}  // namespace
}  // namespace tq::relay::standin
