// Routing of tools/call through a connection's tool table: exact names,
// decoding before the handler, and the tool result or error at the end.
#include "tools/tool_routing.h"

#include <gtest/gtest.h>

namespace tq::tools {
namespace {

// Runs one call and hands back its outcome. The callback writes to locals of this function, so it
// suits only handlers that finish before `table.call` returns. The count catches a callback run
// twice or not at all; in the latter case the code 0 error stands in, so that an empty optional is
// not read.
ToolOutcome call(const ToolTable& table, std::string_view name, std::optional<Json> arguments) {
  std::optional<ToolOutcome> finished;
  int calls = 0;
  table.call(name, std::move(arguments), [&](ToolOutcome outcome) {
    ++calls;
    finished.emplace(std::move(outcome));
  });
  EXPECT_EQ(calls, 1);
  return finished ? std::move(*finished) : ToolOutcome(make_err(ToolCallError{0, "never finished", std::nullopt}));
}

// The extra `force` argument does not stop decoding: the handler still runs once, with the two
// fields it knows.
TEST(ToolRouting, DecodesRunsTheHandlerAndEncodesItsResult) {
  std::vector<PartitionRenameParams> seen;
  ToolHandlers handlers;
  handlers.partition_rename = [&](PartitionRenameParams params, HandlerDone<PartitionResult> done) {
    seen.push_back(params);
    done(PartitionResult{PartitionOut{params.id, params.display_name, false, false}, ToolStatus::kOk, std::nullopt});
  };
  ToolTable table(std::move(handlers));
  auto outcome = call(table, "partition_rename", Json::parse(R"({"id":"X","display_name":"work","force":1})"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].display_name, "work");
  // Comparing the dumped text fixes the key order as well as the values. The field left as
  // std::nullopt produces no key at all, not a null.
  EXPECT_EQ(outcome.value().structured_content->dump(),
            R"({"id":"X","display_name":"work","archived":false,"is_default":false,"status":"ok"})");
  // The first content item repeats the structured result as JSON text, so a client that reads only
  // text gets the same data.
  EXPECT_EQ(outcome.value().content[0]["text"], outcome.value().structured_content->dump());
}

// std::nullopt in place of arguments must still decode, with defaults filled in: `limit` arrives
// as 20. The ping call shows that a tool accepts names it does not know.
TEST(ToolRouting, AbsentArgumentsRunWithDefaults) {
  std::optional<ListMemoriesParams> seen;
  ToolHandlers handlers;
  handlers.list_memories = [&](ListMemoriesParams params, HandlerDone<ListMemoriesResult> done) {
    seen = params;
    done(ListMemoriesResult{});
  };
  handlers.ping = [](PingParams, HandlerDone<PingResult> done) { done(PingResult{}); };
  ToolTable table(std::move(handlers));
  EXPECT_TRUE(call(table, "list_memories", std::nullopt).ok());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->limit, 20u);
  EXPECT_TRUE(call(table, "ping", Json::parse(R"({"whatever":[1,2]})")).ok());
}

// `text` is valid, so the string given for `tags` alone makes decoding fail. The handler counts
// its runs to prove that a half-decoded request is not acted on.
TEST(ToolRouting, ADecodingFailureNeverReachesTheHandler) {
  int handled = 0;
  ToolHandlers handlers;
  handlers.remember = [&](RememberParams, HandlerDone<RememberResult> done) {
    ++handled;
    done(RememberResult{});
  };
  ToolTable table(std::move(handlers));
  auto outcome = call(table, "remember", Json::parse(R"({"text":"hi","tags":"oops"})"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, -32602);
  EXPECT_EQ(outcome.error().message,
            R"(failed to deserialize parameters: invalid type: string "oops", expected a sequence)");
  // The table's own decoding error carries no data, unlike the errors made by promote_param_error,
  // which add a status and an error code.
  EXPECT_FALSE(outcome.error().data.has_value());
  EXPECT_EQ(handled, 0);
}

// Code, message and data are all checked, since a handler's refusal must not be rewritten into a
// decoding or internal error on its way out.
TEST(ToolRouting, AHandlerErrorPassesUnchanged) {
  ToolHandlers handlers;
  handlers.forget = [](ForgetParams, HandlerDone<ForgetResult> done) {
    done(make_err(ToolCallError{-32600, "refused", Json{{"error_code", "relay_scope"}}}));
  };
  ToolTable table(std::move(handlers));
  auto outcome = call(table, "forget", Json::parse(R"({"key":"K"})"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, -32600);
  EXPECT_EQ(outcome.error().message, "refused");
  EXPECT_EQ(outcome.error().data, Json::parse(R"({"error_code":"relay_scope"})"));
}

// The handler stores `done` and returns, so the call ends with no outcome yet. This test uses
// `table.call` directly because the `call` helper expects the callback to have run by then.
TEST(ToolRouting, AHandlerMayFinishLater) {
  HandlerDone<PingResult> parked;
  ToolHandlers handlers;
  handlers.ping = [&](PingParams, HandlerDone<PingResult> done) { parked = std::move(done); };
  ToolTable table(std::move(handlers));
  std::optional<ToolOutcome> finished;
  table.call("ping", std::nullopt, [&](ToolOutcome outcome) { finished.emplace(std::move(outcome)); });
  EXPECT_FALSE(finished);
  PingResult result;
  result.version = "2.1.2";
  // Running the stored callback is what encodes the result and reaches the caller, well after
  // `table.call` has returned.
  parked(result);
  ASSERT_TRUE(finished && finished->ok());
  EXPECT_EQ((*finished->value().structured_content)["version"], "2.1.2");
}

// Case, a trailing space and a hyphen for an underscore each make a name unknown, which answers
// -32602. A known name whose handler slot is empty answers -32603 instead, so the two can be told
// apart.
TEST(ToolRouting, NamesMatchExactlyAndEmptySlotsAnswerInternal) {
  ToolTable table{ToolHandlers{}};
  for (const char* name : {"Ping", "ping ", "list-memories", "nope"}) {
    auto outcome = call(table, name, std::nullopt);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, -32602) << name;
    EXPECT_EQ(outcome.error().message, "tool not found");
    EXPECT_FALSE(outcome.error().data.has_value());
  }
  auto unbound = call(table, "ping", std::nullopt);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().code, -32603);
  // `find` knows a tool by name even when no handler is bound to it, so a non-null answer does not
  // mean that a call will succeed.
  EXPECT_NE(table.find("usage"), nullptr);
  EXPECT_EQ(table.find("Usage"), nullptr);
}

}  // namespace
}  // namespace tq::tools
