// The whole daemon as an AI client meets it: the official MCP TypeScript
// SDK client starts tavelquorn_stdio, as a client's configuration would, and
// reaches the real daemon on a temporary data folder with the tiny
// generated embedder; every tool call leaves its row in usage.sqlite3, read
// back with the sqlite3 program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/mcp_sdk_client.h"
#include "common/run_program.h"
#include "daemon_process.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::DaemonProcess;
using testing::DaemonSandbox;

const char* kToolsWithoutLive =
    R"(["diagnostics","expand","forget","list_memories","partition_archive","partition_create",)"
    R"("partition_list","partition_rename","partition_restore","partition_use","ping","recall","remember",)"
    R"("secret_list","secret_request","usage"])";

class DaemonSession : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_ = tq::testing::mcp_sdk_modules();
    ASSERT_TRUE(modules_) << tq::testing::kSdkMissing;
  }

  tq::testing::SdkRun run_steps(const json& steps) {
    return tq::testing::run_sdk_steps(tq::testing::through_bridge(), steps, sandbox_.env_list(), *modules_);
  }

  // The usage rows, oldest first.
  json usage_rows() {
    const tq::testing::ProgramRun read = tq::testing::run_program(
        "/usr/bin/sqlite3", {"-json", (sandbox_.data_dir() / "usage.sqlite3").string(),
                             "SELECT tool, status, error_code, client_name FROM tool_calls ORDER BY id"});
    EXPECT_TRUE(read.success) << read.err;
    if (read.out.find_first_not_of(" \n") == std::string::npos) return json::array();
    return json::parse(read.out);
  }

  DaemonSandbox sandbox_;
  std::optional<fs::path> modules_;
};

json call_step(const std::string& tool, json arguments) {
  return json{{"op", "call"}, {"name", tool}, {"arguments", std::move(arguments)}};
}

TEST_F(DaemonSession, SdkClientThroughTheBridgeWithItsUsageRows) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());

  const json steps = json::array({json{{"op", "list"}}, json{{"op", "ping"}},
                                  call_step("remember", json{{"text", "the harbour ferry leaves at nine"}}),
                                  call_step("no_such_tool", json::object())});
  const tq::testing::SdkRun run = run_steps(steps);
  ASSERT_TRUE(run.success) << run.err << "\n" << daemon.error_output();
  ASSERT_FALSE(run.lines.empty());
  const json& connected = run.lines.front()["connected"];
  EXPECT_EQ(connected["server"]["name"], "tavelquorn");
  EXPECT_EQ(connected["server"]["version"], "2.1.2");
  EXPECT_EQ(connected["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(run.step(0)["result"].dump(), kToolsWithoutLive);
  EXPECT_EQ(run.step(1)["ok"], true);
  EXPECT_EQ(run.step(3)["error"]["code"], -32602);

  // The remember call's row says what its answer said.
  const json remembered = run.step(2);
  json expected_remember = {{"tool", "remember"}, {"client_name", "sdk-test-client"}};
  if (remembered["ok"] == true) {
    expected_remember["status"] = "ok";
    expected_remember["error_code"] = nullptr;
  } else {
    expected_remember["status"] = "error";
    expected_remember["error_code"] = remembered["error"]["data"]["error_code"];
  }
  const json rows = usage_rows();
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  for (const auto& [key, value] : expected_remember.items()) EXPECT_EQ(rows[0][key], value) << key;
  EXPECT_EQ(rows[1]["tool"], "no_such_tool");
  EXPECT_EQ(rows[1]["status"], "error");
  EXPECT_EQ(rows[1]["error_code"], "invalid_params");

  struct stat st {};
  ASSERT_EQ(::stat((sandbox_.data_dir() / "usage.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The usage report reads the same rows while the daemon holds the log.
  const tq::testing::ProgramRun report = tq::testing::run_program(
      (fs::path(TQ_BIN_DIR) / "tavelquorn_usage").string(), {"--json", "--store-dir", sandbox_.data_dir().string()});
  EXPECT_EQ(report.exit_code, 0) << report.err;
  const json summary = json::parse(report.out);
  EXPECT_EQ(summary["total_calls"], 2);
  EXPECT_EQ(summary["sessions"], 1);
  EXPECT_EQ(summary["clients"][0]["client_name"], "sdk-test-client");
  EXPECT_EQ(summary["errors"].back()["error_code"], "invalid_params");

  daemon.signal(SIGTERM);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

// The keys of a recall's hits or a listing's memories.
std::vector<std::string> keys_in(const json& answer, const char* list) {
  std::vector<std::string> keys;
  for (const json& item : answer["result"]["structuredContent"][list]) keys.push_back(item["key"].get<std::string>());
  return keys;
}

bool holds(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The main road of a newcomer's first session: ten memories remembered,
// one found again by its words, forgotten, gone from recall and from the
// listing while the rest stay, kept on the undo list, and undone.
TEST_F(DaemonSession, RememberRecallAndForgetThroughTheBridge) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const std::vector<std::string> texts = {
      "the harbour ferry leaves at nine",        "my sister's birthday is on the fourth of May",
      "the spare key hangs behind the pantry door", "the dentist moved to Tuesday afternoons",
      "our wifi password is on the fridge note",  "the cat eats the salmon food only",
      "the boiler service is due in October",     "Jonas prefers tea without sugar",
      "the bike lock code starts with seven",     "the library closes early on Fridays"};
  json steps = json::array();
  for (const std::string& text : texts) steps.push_back(call_step("remember", json{{"text", text}}));
  tq::testing::SdkRun run = run_steps(steps);
  ASSERT_TRUE(run.success) << run.err << "\n" << daemon.error_output();
  std::vector<std::string> keys;
  for (size_t i = 0; i < texts.size(); ++i) {
    const json answer = run.step(i);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    keys.push_back(answer["result"]["structuredContent"]["key"].get<std::string>());
  }

  const std::string forgotten = keys[3];
  const json recall_dentist = call_step("recall", json{{"query", "dentist Tuesday afternoons"}});
  const json list_all = call_step("list_memories", json{{"limit", 50}});
  steps = json::array({recall_dentist, call_step("forget", json{{"key", forgotten}}), recall_dentist, list_all,
                       call_step("expand", json{{"key", forgotten}})});
  run = run_steps(steps);
  ASSERT_TRUE(run.success) << run.err;
  for (size_t i = 0; i < steps.size(); ++i) ASSERT_EQ(run.step(i)["ok"], true) << run.step(i).dump();
  const std::vector<std::string> found = keys_in(run.step(0), "hits");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), forgotten) << run.step(0).dump();
  EXPECT_FALSE(holds(keys_in(run.step(2), "hits"), forgotten)) << run.step(2).dump();
  const std::vector<std::string> listed = keys_in(run.step(3), "memories");
  EXPECT_EQ(listed.size(), texts.size() - 1) << run.step(3).dump();
  EXPECT_FALSE(holds(listed, forgotten));
  const json gone = run.step(4)["result"]["structuredContent"];
  EXPECT_TRUE(gone["found"] == false || gone["deleted"] == true) << gone.dump();

  // The forget is on the undo list, kept in the store folder.
  const json undo_list = json::parse(testing::file_text(sandbox_.data_dir() / "recent_forgets.json"));
  ASSERT_EQ(undo_list.size(), 1u) << undo_list.dump();
  EXPECT_EQ(undo_list[0]["key"], forgotten);
  EXPECT_EQ(undo_list[0]["client"], "sdk-test-client");

  // Undone by one of the system's own programs (node placed beside the
  // daemon), the memory is back, under a new key, in recall and the listing.
  std::vector<std::string> own_env = sandbox_.env_list();
  own_env.push_back("TQ_SDK_CLIENT_NAME=tavelquorn-internal");
  run = tq::testing::run_sdk_steps(
      tq::testing::to_socket(testing::endpoint_of(sandbox_)),
      json::array({json{{"op", "request"}, {"method", "tavelquorn/undo_recent_forgets"}, {"params", json::object()}}}),
      own_env, *modules_, sandbox_.link_program(tq::testing::node_program(), "node"));
  ASSERT_TRUE(run.success) << run.err;
  const json undone = run.step(0);
  ASSERT_EQ(undone["ok"], true) << undone.dump();
  ASSERT_EQ(undone["result"]["restored"].size(), 1u) << undone.dump();
  EXPECT_EQ(undone["result"]["restored"][0]["from"], forgotten);
  EXPECT_EQ(undone["result"]["skipped"], json::array());
  const std::string back = undone["result"]["restored"][0]["to"].get<std::string>();

  run = run_steps(json::array({recall_dentist, list_all}));
  ASSERT_TRUE(run.success) << run.err;
  for (size_t i = 0; i < 2; ++i) ASSERT_EQ(run.step(i)["ok"], true) << run.step(i).dump();
  const json again = run.step(0)["result"]["structuredContent"]["hits"];
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0]["key"], back) << again.dump();
  EXPECT_EQ(again[0]["text"], texts[3]);
  const std::vector<std::string> relisted = keys_in(run.step(1), "memories");
  EXPECT_EQ(relisted.size(), texts.size()) << run.step(1).dump();
  EXPECT_TRUE(holds(relisted, back));
  EXPECT_EQ(json::parse(testing::file_text(sandbox_.data_dir() / "recent_forgets.json")), json::array());

  daemon.signal(SIGTERM);
  auto status = daemon.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

// The answer lines a client's entry gets for `lines` sent as they stand, one
// a line, through the bridge program the entry runs, by id (the answers
// without one under "null").
std::map<std::string, json> bridge_answers(DaemonSandbox& sandbox, const std::vector<std::string>& lines) {
  const fs::path input = sandbox.root() / "bridge-input.jsonl";
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  testing::write_text(input, text);
  const tq::testing::ProgramRun run = tq::testing::run_program(tq::testing::through_bridge().front(), {}, 64u << 20,
                                                               sandbox.env_list(), input);
  EXPECT_TRUE(run.success) << run.err;
  std::map<std::string, json> answers;
  for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const json answer = json::parse(run.out.substr(start, end - start), nullptr, false);
    EXPECT_TRUE(answer.is_object()) << run.out;
    if (answer.is_object()) answers[answer.value("id", json()).dump()] = answer;
  }
  return answers;
}

// A request whose arguments repeat a key is not served, and its sender is
// told so by the request's own id instead of waiting for an answer that
// never comes; the session goes on.
TEST_F(DaemonSession, ARequestWithARepeatedKeyIsAnsweredByItsOwnId) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const std::map<std::string, json> answers = bridge_answers(
      sandbox_, {testing::initialize_request(1, "repeating-client"),
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"remember","arguments":{"text":"a","text":"b"}}})",
                 testing::tool_call(3, "list_memories", json::object())});
  ASSERT_TRUE(answers.contains("2")) << ::testing::PrintToString(answers);
  EXPECT_FALSE(answers.contains("null")) << answers.at("null").dump();
  const json& refused = answers.at("2")["error"];
  EXPECT_EQ(refused["code"], -32602) << refused.dump();
  EXPECT_EQ(refused["message"].get<std::string>().rfind("Invalid params: `text` is given twice in params.arguments", 0),
            0u)
      << refused.dump();
  EXPECT_EQ(refused["data"]["error_code"], "invalid_params");
  ASSERT_TRUE(answers.contains("3"));
  EXPECT_EQ(answers.at("3")["result"]["structuredContent"]["memories"], json::array()) << "nothing was saved";
}

// Writes all of `text` to a socket or a pipe.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    const ssize_t written = n < 0 && errno == ENOTSOCK ? ::write(fd, text.data(), text.size()) : n;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The answer with this id among the lines read from `fd`, or null when none
// came before the deadline or the other side closed.
json answer_before(int fd, const json& id, std::chrono::steady_clock::time_point deadline) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const json answer = json::parse(pending.substr(0, end), nullptr, false);
      if (answer.is_object() && answer.value("id", json()) == id) return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return json();
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return json();
    pending.append(buffer, static_cast<size_t>(n));
  }
}

// The most memory the process has held at once, in bytes.
size_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A line of any size and shape is answered in time linear in its length: a
// megabyte of one key given again and again, and a key of 200 kB under
// which another is given twice, are each answered by their id, naming the
// first repeat in a message of bounded size, over the daemon's socket and
// through the bridge an AI client's entry runs, while the daemon's memory
// stays near where it was. The deadline only tells a linear answer from the
// quadratic one (over a minute for the megabyte, and gigabytes of copied
// paths for the long key); how long the answer takes is the benchmark's.
TEST_F(DaemonSession, LinesOfRepeatedKeysAreAnsweredInLinearTime) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const std::string arguments_head = R"(,"method":"tools/call","params":{"name":"remember","arguments":{"text":"a")";
  const auto repeats = [&](int id) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + arguments_head;
    while (line.size() < (1u << 20)) line += R"(,"a":1)";
    return line + "}}}";
  };
  const std::string long_key(200'000, 'k');
  const auto under_a_long_key = [&](int id) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":"remember",")" + long_key + R"(":{"a":1)";
    while (line.size() < 400'000) line += R"(,"a":1)";
    return line + "}}}";
  };
  const struct {
    const char* what;
    std::function<std::string(int)> line;
    std::string message_start;
  } cases[] = {
      {"a megabyte of repeats", repeats, "Invalid params: `a` is given twice in params.arguments (duplicate field `a`"},
      {"a 200 kB key", under_a_long_key,
       "Invalid params: `a` is given twice in params." + std::string(64, 'k') + "… (duplicate field `a`"},
  };
  const size_t peak_before = peak_memory(daemon.pid());
  ASSERT_GT(peak_before, 0u);

  const auto answered_within = [&](int to_daemon, int from_daemon, int id, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    EXPECT_TRUE(write_all(to_daemon, testing::initialize_request(1, "long-line-client") + "\n"));
    EXPECT_TRUE(write_all(to_daemon, line + "\n"));
    return answer_before(from_daemon, id, deadline);
  };
  int id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool through_bridge : {false, true}) {
      SCOPED_TRACE(through_bridge ? "through the bridge" : "over the socket");
      json answer;
      const int asked = id++;
      if (through_bridge) {
        platform::SpawnOptions options;
        options.program = tq::testing::through_bridge().front();
        options.env = sandbox_.env_list();
        options.stdin_redirect = platform::StdioRedirect::pipe();
        options.stdout_redirect = platform::StdioRedirect::pipe();
        options.stderr_redirect = platform::StdioRedirect::null();
        auto bridge = platform::spawn_process(options);
        ASSERT_TRUE(bridge.ok()) << bridge.error().message;
        answer = answered_within(bridge->stdin_pipe().get(), bridge->stdout_pipe().get(), asked, c.line(asked));
        bridge->stdin_pipe().reset();
        EXPECT_TRUE(bridge->wait_for(std::chrono::seconds(30)).ok());
      } else {
        auto socket = platform::connect_endpoint(testing::endpoint_of(sandbox_));
        ASSERT_TRUE(socket.ok()) << socket.error().message;
        answer = answered_within(socket->get(), socket->get(), asked, c.line(asked));
      }
      EXPECT_TRUE(answer.is_object()) << "no answer in time\n" << daemon.error_output();
      if (!answer.is_object()) continue;
      const json& refused = answer["error"];
      EXPECT_EQ(refused["code"], -32602) << refused.dump().substr(0, 400);
      const std::string message = refused.value("message", "");
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message.substr(0, 400);
      EXPECT_LT(message.size(), 512u);
    }
  }
  // Reading a line costs a few times its size, not its square.
  EXPECT_LT(peak_memory(daemon.pid()) - peak_before, size_t{200} << 20);
}

// The destructive-call limit is one count shared by forget and
// partition_archive: after the forgets fill it, an archive is refused with
// a message that says so, not one that claims archives were made.
TEST_F(DaemonSession, TheSharedDestructiveLimitIsNamedInItsRefusal) {
  sandbox_.env()["TAVELQUORN_DESTRUCTIVE_PER_MINUTE"] = "2";
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  tq::testing::SdkRun run = run_steps(json::array({call_step("remember", json{{"text", "the ferry leaves at nine"}}),
                                                   call_step("remember", json{{"text", "the shop shuts at six"}}),
                                                   call_step("partition_create", json{{"display_name", "trips"}})}));
  ASSERT_TRUE(run.success) << run.err;
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(run.step(i)["ok"], true) << run.step(i).dump();
  const json& created = run.step(2)["result"]["structuredContent"];
  run = run_steps(json::array({call_step("forget", json{{"key", run.step(0)["result"]["structuredContent"]["key"]}}),
                               call_step("forget", json{{"key", run.step(1)["result"]["structuredContent"]["key"]}}),
                               call_step("partition_archive", json{{"id", created["id"]}})}));
  ASSERT_TRUE(run.success) << run.err;
  EXPECT_EQ(run.step(0)["ok"], true) << run.step(0).dump();
  EXPECT_EQ(run.step(1)["ok"], true) << run.step(1).dump();
  const json refused = run.step(2);
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["data"]["error_code"], "rate_limited");
  const std::string message = refused["error"]["message"].get<std::string>();
  EXPECT_NE(message.find("partition_archive is refused: destructive calls (forget and partition_archive together) "
                         "are limited to 2 a minute on one connection; 2 were made in the last 60 s."),
            std::string::npos)
      << message;
}

// A recall asking for reasoning that finds nothing has nothing to reason
// over: it answers at once with the empty result's own note, not after a
// pass of the reasoning model with a note about hits that are not there.
TEST_F(DaemonSession, ARecallWithReasoningThatFindsNothingRunsNoPass) {
  sandbox_.env()["TAVELQUORN_REASONING_MODEL_PATH"] = std::string(TQ_TEST_MODELS_DIR) + "/tiny-chat.gguf";
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const tq::testing::SdkRun run = run_steps(json::array(
      {call_step("remember", json{{"text", "the harbour ferry leaves at nine"}}),
       call_step("recall", json{{"query", "ferry"}, {"reasoning", true}, {"tags", json::array({"nothing-has-this"})}})}));
  ASSERT_TRUE(run.success) << run.err << "\n" << daemon.error_output();
  ASSERT_EQ(run.step(1)["ok"], true) << run.step(1).dump();
  const json found = run.step(1)["result"]["structuredContent"];
  EXPECT_EQ(found["hits"], json::array());
  EXPECT_TRUE(found["note"].is_string()) << found.dump();
  EXPECT_TRUE(found.contains("reasoning_status")) << found.dump();
  EXPECT_FALSE(found.contains("reasoning_unavailable")) << found.dump();
  EXPECT_FALSE(found.contains("answer_kind")) << found.dump();
  EXPECT_EQ(found["status"], "ok") << found.dump();
  EXPECT_FALSE(found.contains("message")) << found.dump();
  const fs::path log = sandbox_.root() / "xdg-data" / "tavelquorn" / "logs" / "reasoning.log";
  EXPECT_EQ(testing::file_text(log).find("PASS_START"), std::string::npos) << testing::file_text(log);
}

TEST_F(DaemonSession, UsageLogSwitchedOffRecordsNothing) {
  sandbox_.env()["TAVELQUORN_USAGE_LOG"] = " Off ";
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const tq::testing::SdkRun run = run_steps(json::array({call_step("no_such_tool", json::object())}));
  ASSERT_TRUE(run.success) << run.err;
  EXPECT_EQ(run.step(0)["error"]["code"], -32602);
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "usage.sqlite3"));
}

}  // namespace
}  // namespace tq::daemon
