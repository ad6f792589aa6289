// The daemon's router behind a real server on a real socket: calls reach
// their handlers on the blocking pool with the call's context, fail in one
// shape, and are held to the connection's limits as the catalogue sets
// them: 16 calls in flight, and the per-minute limit of destructive calls
// per connection and per client (read by an injected clock).
#include "handlers/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/mcp_daemon.h"
#include "mcp/limits.h"
#include "mcp/usage_port.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers {
namespace {

using namespace std::chrono_literals;
using mcp::Json;
using mcp::testing::call_params;
using mcp::testing::RawClient;
using mcp::testing::request_line;
using mcp::testing::SocketDaemon;
using mcp::testing::SocketDaemonOptions;
using mcp::testing::TempDir;

// A server whose connections route through the daemon's router to `table`.
std::unique_ptr<SocketDaemon> routed_daemon(HandlerTable table, int blocking_threads = 4) {
  SocketDaemonOptions options;
  options.router = std::make_shared<Router>(std::move(table), HandlerServices{});
  options.blocking_threads = blocking_threads;
  return std::make_unique<SocketDaemon>(options);
}

Json call_answer(RawClient& client, const std::string& tool, Json arguments, int id) {
  return client.request("tools/call", call_params(tool, std::move(arguments)), id);
}

// Handlers that wait until the test lets them go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // True once `n` handlers wait (or after ten seconds, false).
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

catalogue::PingResult pong() {
  catalogue::PingResult result;
  result.version = "2.1.2";
  return result;
}

TEST(Router, CallsReachTheirHandlersWithTheirContextAndFailInOneShape) {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<int> handled{0};
  HandlerTable table;
  table.partition_list = [&](catalogue::PartitionListParams params, CallContext& call) {
    ++handled;
    {
      std::lock_guard lock(mutex);
      seen.push_back(call.client_name().value_or("?") + " " + (params.include_archived ? "true" : "false") + " " +
                     (call.remote() ? "remote" : "local"));
    }
    call.note_call_listing(1, ObjectKey{});
    catalogue::PartitionListResult result;
    result.partitions.push_back(catalogue::PartitionOut{std::string(26, '0'), "unsorted", false, true});
    return mcp::RpcResult<catalogue::PartitionListResult>(std::move(result));
  };
  table.diagnostics = [](catalogue::DiagnosticsParams, CallContext&) -> mcp::RpcResult<catalogue::DiagnosticsResult> {
    throw std::runtime_error("report half built");
  };
  auto daemon = routed_daemon(std::move(table));
  RawClient client(daemon->socket_path());
  ASSERT_TRUE(client.initialize("test-client").contains("result"));

  const Json listed = call_answer(client, "partition_list", Json(json_literal(R"json({"include_archived":true})json")), 2);
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"]["structuredContent"]["partitions"][0]["display_name"], "unsorted");
  EXPECT_EQ(listed["result"]["content"][0]["text"], listed["result"]["structuredContent"].dump());
  EXPECT_EQ(listed["result"]["isError"], false);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, std::vector<std::string>{"test-client true local"});
  }

  // Arguments go out as written, so that numbers keep their digits.
  struct Case {
    std::string tool;
    std::string arguments;
    int code;
    std::string message_start;
    std::string error_code;
  };
  for (const Case& c : {
           Case{"partition_list", R"({"include_archived":"yes"})", mcp::kInvalidParams,
                "failed to deserialize parameters: invalid type: string \"yes\", expected a boolean",
                "invalid_params"},
           // Past the 64-bit range an integer reads as a float, which no
           // integer argument takes.
           Case{"usage", R"({"days":99999999999999999999})", mcp::kInvalidParams,
                "failed to deserialize parameters: invalid type: floating point", "invalid_params"},
           Case{"usage", R"({"days":4294967296})", mcp::kInvalidParams,
                "failed to deserialize parameters: invalid value: integer `4294967296`, expected u32",
                "invalid_params"},
           Case{"ping", "{}", mcp::kInternalError, "this tool is not available in this build", "internal"},
           Case{"diagnostics", "", mcp::kInternalError, "the tool failed: report half built", "internal"},
       }) {
    std::string line = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + c.tool + "\"";
    if (!c.arguments.empty()) line += ",\"arguments\":" + c.arguments;
    client.send(line + "}}\n");
    const Json answer = client.read_json().value_or(Json());
    ASSERT_TRUE(answer.contains("error")) << c.tool << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.tool;
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u)
        << c.tool << ": " << answer["error"]["message"];
    EXPECT_EQ(answer["error"]["data"]["error_code"], c.error_code) << c.tool;
  }
  EXPECT_EQ(handled.load(), 1) << "a call that does not decode never reaches its handler";
}

// A usage log whose row writes wait, once begun, until the test lets them go.
class HeldUsageLog : public mcp::UsageLog {
 public:
  Status<std::string> record(const mcp::UsageRow& row) override {
    {
      std::lock_guard lock(mutex);
      rows.push_back(row);
    }
    gate.wait();
    return {};
  }
  Result<catalogue::UsageSummary, std::string> summary(std::optional<uint64_t>, uint64_t) override {
    return catalogue::UsageSummary{};
  }
  std::mutex mutex;
  std::vector<mcp::UsageRow> rows;
  Gate gate;
};

// The call's usage row is written, on whichever thread, before its answer
// leaves: while the row's write is held, not a byte of the answer has been
// sent. The row carries the outcome as the client reads it.
TEST(Router, TheUsageRowIsWrittenBeforeTheAnswerLeaves) {
  HandlerTable table;
  table.partition_list = [](catalogue::PartitionListParams, CallContext& call) {
    call.note_call_listing(1, ObjectKey{});
    return mcp::RpcResult<catalogue::PartitionListResult>(catalogue::PartitionListResult{});
  };
  table.diagnostics = [](catalogue::DiagnosticsParams, CallContext&) -> mcp::RpcResult<catalogue::DiagnosticsResult> {
    throw std::runtime_error("report half built");
  };
  auto daemon = routed_daemon(std::move(table));
  TempDir store("tq-router-usage");
  daemon->services->store_dir = store.path();
  struct Case {
    std::string tool;
    Json arguments;
    std::string status;
    std::optional<std::string> error_code;
    std::optional<uint64_t> hit_count;
  };
  int id = 2;
  for (const Case& c : {
           Case{"partition_list", Json::object(), "ok", std::nullopt, 1},
           Case{"partition_list", Json(json_literal(R"({"include_archived":"yes"})")), "error", "invalid_params",
                std::nullopt},
           Case{"diagnostics", Json::object(), "error", "internal", std::nullopt},
       }) {
    auto log = std::make_shared<HeldUsageLog>();
    daemon->services->open_usage_log = [log](const std::filesystem::path&) {
      return Result<std::shared_ptr<mcp::UsageLog>, std::string>(std::shared_ptr<mcp::UsageLog>(log));
    };
    RawClient client(daemon->socket_path());
    ASSERT_TRUE(client.initialize("test-client").contains("result"));
    client.send(request_line("tools/call", call_params(c.tool, c.arguments), id));
    ASSERT_TRUE(log->gate.wait_for_waiting(1)) << c.tool;
    EXPECT_EQ(client.bytes_waiting(), 0u) << c.tool << ": the answer left before its usage row was written";
    log->gate.open();
    const Json answer = client.read_json().value_or(Json());
    EXPECT_EQ(answer["id"], id) << c.tool << ": " << answer.dump();
    std::lock_guard lock(log->mutex);
    ASSERT_EQ(log->rows.size(), 1u) << c.tool;
    EXPECT_EQ(log->rows[0].tool, c.tool);
    EXPECT_EQ(log->rows[0].status, c.status) << c.tool;
    EXPECT_EQ(log->rows[0].error_code, c.error_code) << c.tool;
    EXPECT_EQ(log->rows[0].hit_count, c.hit_count) << c.tool;
    ++id;
  }
}

// Calls pipelined on one connection, each handed to the blocking pool and
// back: every answer comes back exactly once, whole, with its usage row
// written before it.
TEST(Router, PipelinedCallsThroughThePoolAnswerOnceEach) {
  HandlerTable table;
  table.partition_list = [](catalogue::PartitionListParams, CallContext&) {
    return mcp::RpcResult<catalogue::PartitionListResult>(catalogue::PartitionListResult{});
  };
  auto daemon = routed_daemon(std::move(table));
  TempDir store("tq-router-pipeline");
  daemon->services->store_dir = store.path();
  auto log = std::make_shared<HeldUsageLog>();
  log->gate.open();
  daemon->services->open_usage_log = [log](const std::filesystem::path&) {
    return Result<std::shared_ptr<mcp::UsageLog>, std::string>(std::shared_ptr<mcp::UsageLog>(log));
  };
  RawClient client(daemon->socket_path());
  ASSERT_TRUE(client.initialize("test-client").contains("result"));
  // Within the connection's 16 in-flight permits, so every call runs.
  constexpr int kCalls = 16;
  constexpr int kRounds = 40;
  std::vector<int> seen(kCalls * kRounds + 2, 0);
  for (int round = 0; round < kRounds; ++round) {
    std::string stream;
    for (int i = 0; i < kCalls; ++i) {
      stream += request_line("tools/call", call_params("partition_list", Json::object()), 2 + round * kCalls + i);
    }
    client.send(stream);
    for (int i = 0; i < kCalls; ++i) {
      const std::optional<std::string> line = client.read_line();
      ASSERT_TRUE(line) << "round " << round << ": an answer was lost";
      const Json answer = Json::parse(*line, nullptr, false);
      ASSERT_FALSE(answer.is_discarded()) << "not one whole answer: " << *line;
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      ++seen.at(answer["id"].get<size_t>());
    }
  }
  for (size_t id = 2; id < seen.size(); ++id) EXPECT_EQ(seen[id], 1) << "id " << id;
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->rows.size(), static_cast<size_t>(kCalls * kRounds));
}

TEST(Router, SeventeenthCallInFlightOnAConnectionIsBusy) {
  Gate gate;
  HandlerTable table;
  table.recall = [&](catalogue::RecallParams, CallContext&) {
    gate.wait();
    return mcp::RpcResult<catalogue::RecallResult>(catalogue::RecallResult{});
  };
  table.ping = [](catalogue::PingParams, CallContext&) { return mcp::RpcResult<catalogue::PingResult>(pong()); };
  // Enough blocking threads that every held call runs, so the limit and not
  // the pool decides.
  auto daemon = routed_daemon(std::move(table), 20);
  struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  } opener{gate};

  RawClient client(daemon->socket_path());
  client.initialize();
  for (int i = 0; i < 16; ++i) {
    client.send(request_line("tools/call", call_params("recall", Json(json_literal(R"json({"query":"q"})json"))), 100 + i));
  }
  ASSERT_TRUE(gate.wait_for_waiting(16));

  const Json busy = call_answer(client, "recall", Json(json_literal(R"json({"query":"q"})json")), 200);
  EXPECT_EQ(busy["id"], 200);
  EXPECT_EQ(busy["error"]["code"], -32603);
  EXPECT_EQ(busy["error"]["message"],
            "this connection already has 16 operation(s) in flight; wait for one to finish before retrying");
  EXPECT_EQ(busy["error"]["data"].dump(), R"({"status":"error","error_code":"busy"})");
  // ping takes no permit: it still answers.
  const Json alive = call_answer(client, "ping", Json::object(), 201);
  EXPECT_EQ(alive["result"]["structuredContent"]["alive"], true) << alive.dump();

  // Another connection has permits of its own.
  RawClient other(daemon->socket_path());
  other.initialize();
  other.send(request_line("tools/call", call_params("recall", Json(json_literal(R"json({"query":"q"})json"))), 1));
  EXPECT_TRUE(gate.wait_for_waiting(17));

  gate.open();
  int answered = 0;
  while (answered < 16) {
    auto answer = client.read_json();
    if (!answer) break;
    EXPECT_TRUE(answer->contains("result")) << answer->dump();
    ++answered;
  }
  EXPECT_EQ(answered, 16);
  // The permits came back with the answers.
  EXPECT_TRUE(call_answer(client, "recall", Json(json_literal(R"json({"query":"q"})json")), 300).contains("result"));
}

// forget and partition_archive answer at once; a forget of the key
// "MISSING" refunds its count, as a forget that did not go ahead does.
HandlerTable destructive_tools() {
  HandlerTable table;
  table.forget = [](catalogue::ForgetParams params, CallContext& call) -> mcp::RpcResult<catalogue::ForgetResult> {
    if (params.key == "MISSING") {
      mcp::refund_destructive_call(call.server(), &call.info());
      return make_err(mcp::invalid_params_error("not a valid key: invalid length"));
    }
    catalogue::ForgetResult result;
    result.forgotten = true;
    result.tombstoned.push_back(params.key);
    return result;
  };
  table.partition_archive = [](catalogue::PartitionArchiveParams params, CallContext&) {
    return mcp::RpcResult<catalogue::PartitionResult>(
        catalogue::PartitionResult{catalogue::PartitionOut{params.id, "work", true, false}, catalogue::ToolStatus::kOk,
                                   std::nullopt});
  };
  table.remember = [](catalogue::RememberParams, CallContext&) {
    return mcp::RpcResult<catalogue::RememberResult>(catalogue::RememberResult{});
  };
  return table;
}

// The destructive-call windows' clock, moved by the test.
struct TestClock {
  std::atomic<int64_t> seconds{0};
  mcp::RateInstant now() const { return mcp::RateInstant{} + std::chrono::seconds(seconds.load()); }
};

std::unique_ptr<SocketDaemon> limited_daemon(const TestClock& clock) {
  auto daemon = routed_daemon(destructive_tools());
  daemon->services->destructive_per_minute = 20;
  daemon->services->client_limiter =
      std::make_shared<mcp::Guarded<mcp::RateLimiter>>(mcp::RateLimiter(std::chrono::seconds(60), 20));
  daemon->services->rate_clock = [&clock] { return clock.now(); };
  return daemon;
}

Json forget(RawClient& client, int id) { return call_answer(client, "forget", Json{{"key", "K" + std::to_string(id)}}, id); }

TEST(Router, DestructiveCallsAreLimitedPerConnection) {
  TestClock clock;
  auto daemon = limited_daemon(clock);
  RawClient client(daemon->socket_path());
  client.initialize("assistant");

  // Twenty within the minute, one a second; other tools do not count.
  for (int i = 0; i < 20; ++i) {
    clock.seconds = i;
    ASSERT_TRUE(forget(client, 10 + i).contains("result")) << i;
    ASSERT_TRUE(call_answer(client, "remember", Json(json_literal(R"json({"text":"t"})json")), 50 + i).contains("result"));
  }
  // A forget that did not go ahead gives its count back.
  EXPECT_EQ(call_answer(client, "forget", Json(json_literal(R"json({"key":"MISSING"})json")), 40)["error"]["code"], -32602);

  clock.seconds = 30;
  const Json refused = forget(client, 100);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"],
            "forget is refused: destructive calls (forget and partition_archive together) are limited to 20 a minute "
            "on one connection; 20 were made in the last 60 s. next: wait 30000 ms, or review what is being "
            "forgotten before continuing.");
  EXPECT_EQ(refused["error"]["data"].dump(),
            R"({"status":"error","error_code":"rate_limited","retry_after_ms":30000,"limit_per_minute":20})");
  // partition_archive counts in the same window, and its refusal names that
  // shared count, not calls of its own that were never made.
  const Json archive = call_answer(client, "partition_archive", Json(json_literal(R"json({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})json")), 101);
  EXPECT_EQ(archive["error"]["message"].get<std::string>().rfind(
                "partition_archive is refused: destructive calls (forget and partition_archive together) are "
                "limited to 20 a minute on one connection; 20 were made",
                0),
            0u)
      << archive.dump();

  // Once the first call is a minute old, the next one goes through.
  clock.seconds = 60;
  EXPECT_TRUE(forget(client, 102).contains("result"));
  EXPECT_TRUE(forget(client, 103).contains("error"));
}

TEST(Router, DestructiveCallsAreLimitedPerClientAcrossItsConnections) {
  TestClock clock;
  auto daemon = limited_daemon(clock);
  RawClient first(daemon->socket_path());
  RawClient second(daemon->socket_path());
  first.initialize("assistant");
  second.initialize("assistant");
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(forget(first, 10 + i).contains("result")) << i;
    ASSERT_TRUE(forget(second, 10 + i).contains("result")) << i;
  }
  // Each connection's own window holds 10; together they fill the client's.
  const Json refused = forget(second, 30);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["message"].get<std::string>().rfind(
                "forget is refused: destructive calls (forget and partition_archive together) are limited to 20 a "
                "minute for this client; 20 were made in the last 60 s.",
                0),
            0u)
      << refused["error"]["message"];
  EXPECT_EQ(refused["error"]["data"]["retry_after_ms"], 60000);

  // Another client of the same program has a window of its own.
  RawClient other(daemon->socket_path());
  other.initialize("another-assistant");
  EXPECT_TRUE(forget(other, 31).contains("result"));
}

}  // namespace
}  // namespace tq::handlers
