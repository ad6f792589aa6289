// The tool catalogue behind the server, over a real socket: the 29 tools as
// tools/list shows them, calls routed to handlers that finish on another
// thread, the argument decoding errors, empty handler slots, and message
// lines the strict reader refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "fakes.h"
#include "mcp/catalogue_router.h"
#include "mcp_test_support.h"
#include "tools/catalogue.h"

namespace tq::mcp::testing {
namespace {

// Builds the params of a tools/call request. A null arguments value leaves the "arguments" member
// out altogether, while an empty object is sent as {}.
Json call_params(const std::string& tool, Json arguments) {
  Json p = Json::object();
  p["name"] = tool;
  if (!arguments.is_null()) p["arguments"] = std::move(arguments);
  return p;
}

// Keeps the order of the answer, so comparing the result with a fixed list checks order and
// membership at once.
std::vector<std::string> tool_names(const Json& list_answer) {
  std::vector<std::string> names;
  for (const Json& t : list_answer["result"]["tools"]) names.push_back(t["name"].get<std::string>());
  return names;
}

// What the handlers saw.
struct Seen {
  // Guards calls, which a pool thread appends to and the test thread reads. The counter below is
  // atomic instead, because it is raised and read without this lock.
  std::mutex mutex;
  std::vector<std::string> calls;  // "<tool> <client> <include_archived>"
  std::atomic<int> partition_list_calls{0};
};

// partition_list answers from the blocking pool; diagnostics drops its
// completion; every other slot stays empty.
std::shared_ptr<CatalogueRouter> catalogue_router(std::shared_ptr<Seen> seen) {
  // The lambda receives the server and the call, so the handlers it returns are bound to that
  // call's client name and pool.
  return std::make_shared<CatalogueRouter>([seen](TavelQuornServer& server, const ToolCall& call) {
    tools::ToolHandlers handlers;
    const std::string client = call.info->client_name.value_or("?");
    // Taken out of the server here, so that the handler captures the pool itself and not a
    // reference to the server.
    auto pool = server.blocking_pool;
    handlers.partition_list = [seen, client, pool](tools::PartitionListParams params,
                                                   tools::HandlerDone<tools::PartitionListResult> done) {
      // Counted before the work is posted, as soon as decoded arguments arrive, so a call refused
      // earlier leaves the count as it was.
      ++seen->partition_list_calls;
      // The handler returns before there is an answer. The copy of done captured here keeps the
      // completion alive until the pool thread calls it.
      boost::asio::post(*pool, [seen, client, params, done] {
        {
          // The entry is recorded before done runs, so a test that has the answer also finds the
          // entry. The inner scope releases the lock before the completion is called.
          std::lock_guard lock(seen->mutex);
          seen->calls.push_back("partition_list " + client + " " + (params.include_archived ? "true" : "false"));
        }
        tools::PartitionListResult result;
        result.partitions.push_back(tools::PartitionOut{std::string(26, '0'), "unsorted", false, true});
        done(std::move(result));
      });
    };
    // Returns without calling its completion. The caller must still get an answer once the
    // completion is destroyed; the diagnostics case below expects an internal error for it.
    handlers.diagnostics = [](tools::DiagnosticsParams, tools::HandlerDone<tools::DiagnosticsResult>) {};
    return handlers;
  });
}

TEST(CatalogueServer, ListsTheWholeCatalogueWithItsSchemas) {
  auto live = std::make_shared<FakeLive>();
  TestDaemonOptions options;
  options.router = catalogue_router(std::make_shared<Seen>());
  options.live = live;
  TestDaemon daemon(options);
  RawClient client(daemon.socket_path());
  ASSERT_TRUE(client.initialize().contains("result"));

  const Json list = client.request("tools/list", Json::object(), 2);
  const Json& tools = list["result"]["tools"];
  ASSERT_EQ(tools.size(), 29u) << list.dump().substr(0, 400);
  for (size_t i = 0; i < tools.size(); ++i) {
    const tools::CatalogueEntry& entry = *tools::tools_by_name()[i];
    EXPECT_EQ(tools[i]["name"], std::string(entry.name));
    // Strictly ascending neighbours prove both the sort order and that no name is listed twice.
    if (i > 0) {
      EXPECT_LT(tools[i - 1]["name"].get<std::string>(), tools[i]["name"].get<std::string>());
    }
    // Compared as serialized text, so the whole entry has to match what tool_json gives and not
    // just the name.
    EXPECT_EQ(tools[i].dump(), tools::tool_json(entry).dump()) << entry.name;
  }

  // Without the hosted-site service its tools are not offered.
  live->settings.reset();
  // Sixteen of the 29 names stay, so 13 depend on the settings. The connection is the same as
  // before, which shows that the settings count at the time of the request and not when the client
  // connects.
  EXPECT_EQ(tool_names(client.request("tools/list", Json::object(), 3)),
            (std::vector<std::string>{"diagnostics", "expand", "forget", "list_memories", "partition_archive",
                                      "partition_create", "partition_list", "partition_rename", "partition_restore",
                                      "partition_use", "ping", "recall", "remember", "secret_list", "secret_request",
                                      "usage"}));
}

// One call that succeeds, then five that fail on the same connection. Each failure must carry a
// code, a message and data.error_code, whether the arguments, the handler slot or the completion
// was at fault.
TEST(CatalogueServer, CallsReachTheirHandlersAndFailInOneShape) {
  auto seen = std::make_shared<Seen>();
  TestDaemonOptions options;
  options.router = catalogue_router(seen);
  TestDaemon daemon(options);
  RawClient client(daemon.socket_path());
  ASSERT_TRUE(client.initialize("test-client").contains("result"));

  const Json listed = client.request("tools/call", call_params("partition_list", Json{{"include_archived", true}}), 2);
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"]["structuredContent"]["partitions"][0]["display_name"], "unsorted");
  // The text content is the structured content once more, serialized, for clients that read only
  // text.
  EXPECT_EQ(listed["result"]["content"][0]["text"], listed["result"]["structuredContent"].dump());
  EXPECT_EQ(listed["result"]["isError"], false);
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->calls, std::vector<std::string>{"partition_list test-client true"});
  }

  // Arguments go out as written, so that numbers keep their digits.
  struct Case {
    std::string tool;
    // Raw JSON text, not a parsed value. Empty means that the request has no "arguments" member at
    // all.
    std::string arguments;
    int code;
    std::string message_start;
    std::string error_code;
  };
  // 4294967296 is 2^32, one more than a u32 can hold, so it still reads as an integer and fails on
  // range; 99999999999999999999 is beyond 2^64 and fails on type.
  for (const Case& c : {
           Case{"partition_list", R"({"include_archived":"yes"})", kInvalidParams,
                "failed to deserialize parameters: invalid type: string \"yes\", expected a boolean",
                "invalid_params"},
           // Past the 64-bit range an integer reads as a float, which no
           // integer argument takes.
           Case{"usage", R"({"days":99999999999999999999})", kInvalidParams,
                "failed to deserialize parameters: invalid type: floating point", "invalid_params"},
           Case{"usage", R"({"days":4294967296})", kInvalidParams,
                "failed to deserialize parameters: invalid value: integer `4294967296`, expected u32",
                "invalid_params"},
           Case{"ping", "{}", kInternalError, "this tool is not available in this build", "internal"},
           Case{"diagnostics", "", kInternalError, "the tool ended without an answer", "internal"},
       }) {
    // The name's closing quote is added here and the two closing braces when the line is sent. For
    // ping the params come out as {"name":"ping","arguments":{}}.
    std::string line = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + c.tool + "\"";
    if (!c.arguments.empty()) line += ",\"arguments\":" + c.arguments;
    client.send(line + "}}\n");
    // If no line arrives, the null value fails the assertion below instead of an empty optional
    // being read.
    const Json answer = client.read_json().value_or(Json());
    ASSERT_TRUE(answer.contains("error")) << c.tool << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.tool;
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // "starts with".
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u)
        << c.tool << ": " << answer["error"]["message"];
    EXPECT_EQ(answer["error"]["data"]["error_code"], c.error_code) << c.tool;
  }
  // The one call is the successful one above; the case with "yes" added none.
  EXPECT_EQ(seen->partition_list_calls.load(), 1) << "a call that does not decode never reaches its handler";
}

// Sends bad lines and good ones over a single connection: each bad line must get its own error
// answer, and the connection must still serve a tool call afterwards. The ping used here is the
// protocol method, not the tool of that name.
TEST(CatalogueServer, RequestLinesAreReadStrictly) {
  auto seen = std::make_shared<Seen>();
  TestDaemonOptions options;
  options.router = catalogue_router(seen);
  TestDaemon daemon(options);
  RawClient client(daemon.socket_path());
  ASSERT_TRUE(client.initialize().contains("result"));

  // The same argument twice: the line is not a message at all.
  client.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"partition_list",)"
              R"("arguments":{"include_archived":false,"include_archived":true}}})"
              "\n");
  auto answer = client.read_json();
  ASSERT_TRUE(answer);
  // The line was refused as a whole, so its id 5 is not echoed.
  EXPECT_EQ((*answer)["id"], nullptr);
  EXPECT_EQ((*answer)["error"]["code"], kParseError);
  EXPECT_EQ((*answer)["error"]["message"].get<std::string>().rfind("Parse error: duplicate field `include_archived`", 0),
            0u)
      << answer->dump();
  // A repeated id or method would let two readers see two requests.
  client.send(R"({"jsonrpc":"2.0","id":6,"method":"ping","method":"tools/call"})" "\n");
  answer = client.read_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"]["code"], kParseError);
  EXPECT_EQ(seen->partition_list_calls.load(), 0);

  // Ids are kept exactly; one past the 64-bit range is no valid id.
  client.send(R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})" "\n");
  // Read as raw text, so that the digits of 2^64 - 1 are compared as they were sent and not after
  // another parse.
  const auto line = client.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind(R"({"jsonrpc":"2.0","id":18446744073709551615,"result")", 0), 0u) << *line;
  client.send(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})" "\n");
  answer = client.read_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], nullptr);
  // An invalid request and not a parse error: the line is well-formed JSON and only its id is out
  // of range, so the answer has a null id here too.
  EXPECT_EQ((*answer)["error"]["code"], kInvalidRequest);

  // The connection goes on.
  EXPECT_TRUE(client.request("tools/call", call_params("partition_list", Json::object()), 7).contains("result"));
}

}  // namespace
}  // namespace tq::mcp::testing
