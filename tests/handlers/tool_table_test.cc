// A call's way through the handler table: decoding before the handler, the
// handler's record or error, and the tool result at the end.
#include "handlers/tool_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers {
namespace {

using catalogue::ToolId;
using mcp::Json;

// A connection and a call record for routes run outside a server.
struct Call {
  // The server stands in for a live connection: it is built from two null pointers and handles no
  // traffic, because route() is called directly with the context.
  Call() : server(nullptr, nullptr, false, std::chrono::steady_clock::now()), context(server, info, services) {}
  mcp::ToolOutcome run(const HandlerTable& table, ToolId tool, std::optional<Json> arguments) {
    return route(table, tool, arguments, context);
  }
  mcp::TavelQuornServer server;
  mcp::CallInfo info;
  HandlerServices services;
  // Has to stay the last member. Members are built in declaration order, and the context is made
  // from the three above it; what a handler notes through it lands in info, where a test can read
  // it.
  CallContext context;
};

TEST(ToolTable, DecodesRunsTheHandlerAndEncodesItsResult) {
  std::vector<catalogue::PartitionRenameParams> seen;
  HandlerTable table;
  table.partition_rename = [&](catalogue::PartitionRenameParams params,
                               CallContext& call) -> mcp::RpcResult<catalogue::PartitionResult> {
    seen.push_back(params);
    // Called inside the handler so that the last check can see the note arrive in call.info,
    // outside the returned result.
    call.note_call_partition(ObjectKey{});
    return catalogue::PartitionResult{catalogue::PartitionOut{params.id, params.display_name, false, false},
                                      catalogue::ToolStatus::kOk, std::nullopt};
  };
  Call call;
  auto outcome = call.run(table, ToolId::partition_rename, Json::parse(R"({"id":"X","display_name":"work","force":1})"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].display_name, "work");
  // Comparing the dumped text pins the order of the members as well as their values: the
  // partition's fields come first, then status on the same level. The nullopt in the handler's
  // result adds no member.
  EXPECT_EQ(outcome.value()["structuredContent"].dump(),
            R"({"id":"X","display_name":"work","archived":false,"is_default":false,"status":"ok"})");
  // The same JSON is sent twice, once as an object and once as the text of the first content
  // block, so the two have to match byte for byte.
  EXPECT_EQ(outcome.value()["content"][0]["text"], outcome.value()["structuredContent"].dump());
  EXPECT_EQ(call.info.partition_id, std::string(26, '0'));  // the handler filled the call's record
}

TEST(ToolTable, AbsentArgumentsRunWithDefaults) {
  std::optional<catalogue::ListMemoriesParams> seen;
  HandlerTable table;
  table.list_memories = [&](catalogue::ListMemoriesParams params, CallContext&) {
    seen = params;
    return mcp::RpcResult<catalogue::ListMemoriesResult>(catalogue::ListMemoriesResult{});
  };
  table.ping = [](catalogue::PingParams, CallContext&) {
    return mcp::RpcResult<catalogue::PingResult>(catalogue::PingResult{});
  };
  Call call;
  // With nullopt the handler still gets a full parameter struct; a limit nobody sent arrives as
  // 20.
  EXPECT_TRUE(call.run(table, ToolId::list_memories, std::nullopt).ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->limit, 20u);
  // A member that ping has no use for doesn't make decoding fail.
  EXPECT_TRUE(call.run(table, ToolId::ping, Json::parse(R"({"whatever":[1,2]})")).ok());
}

TEST(ToolTable, ADecodingFailureNeverReachesTheHandler) {
  int handled = 0;
  HandlerTable table;
  table.remember = [&](catalogue::RememberParams, CallContext&) {
    ++handled;
    return mcp::RpcResult<catalogue::RememberResult>(catalogue::RememberResult{});
  };
  Call call;
  // The text is well formed, so the refusal comes from tags alone: a string where a list belongs.
  // Code -32602 is JSON-RPC's invalid params.
  auto outcome = call.run(table, ToolId::remember, Json::parse(R"({"text":"hi","tags":"oops"})"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, -32602);
  EXPECT_EQ(outcome.error().message,
            R"(failed to deserialize parameters: invalid type: string "oops", expected a sequence)");
  EXPECT_EQ(outcome.error().data->dump(), R"({"status":"error","error_code":"invalid_params"})");
  EXPECT_EQ(handled, 0);
}

TEST(ToolTable, AHandlerErrorPassesUnchangedAndEmptySlotsAnswerInternal) {
  HandlerTable table;
  table.forget = [](catalogue::ForgetParams, CallContext&) -> mcp::RpcResult<catalogue::ForgetResult> {
    return make_err(mcp::rpc_error(-32600, "refused", Json(json_literal(R"json({"error_code":"relay_scope"})json"))));
  };
  Call call;
  auto outcome = call.run(table, ToolId::forget, Json::parse(R"({"key":"K"})"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, -32600);
  EXPECT_EQ(outcome.error().message, "refused");
  // The data must come back exactly as the handler built it. A decoding failure carries a status
  // member in its data; none may be added here.
  EXPECT_EQ(outcome.error().data, Json::parse(R"({"error_code":"relay_scope"})"));

  // The table has a forget handler but nothing in its ping slot, so the route has to answer with
  // an error (-32603, JSON-RPC's internal error) instead of calling an empty function.
  auto unbound = call.run(table, ToolId::ping, std::nullopt);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().code, -32603);
  EXPECT_EQ(unbound.error().message, "this tool is not available in this build of TavelQuorn");
}

TEST(ToolTable, AResultThatCannotBeWrittenIsAnInternalError) {
  HandlerTable table;
  table.secret_list = [](catalogue::SecretListParams, CallContext&) {
    catalogue::SecretListResult broken;
    // The byte 0xFF never occurs in valid UTF-8, so writing this string as JSON fails after the
    // handler has already succeeded. The space after the escape matters: a letter b directly
    // behind it would be read as another hex digit.
    broken.summary = std::string("bad \xff byte");
    return mcp::RpcResult<catalogue::SecretListResult>(broken);
  };
  Call call;
  auto outcome = call.run(table, ToolId::secret_list, std::nullopt);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, -32603);
  // rfind with position 0 tests for a prefix, which leaves the JSON writer's own wording after the
  // colon free to vary.
  EXPECT_EQ(outcome.error().message.rfind("Failed to serialize structured content: ", 0), 0u);
}

}  // namespace
}  // namespace tq::handlers
