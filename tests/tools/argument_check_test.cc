// The argument check before a call and the promotion of decoding failures
// reported as result text.
#include "tools/argument_check.h"
#include "tools/catalogue.h"

#include <gtest/gtest.h>

namespace tq::tools {
namespace {

using Names = std::vector<std::string>;

// Both of this tool's properties are required, so `optional` is empty, and `force` and `x` match
// no property. `required` follows the schema's own order, id before display_name, not the
// alphabet.
TEST(ArgumentCheck, ReportsMissingOptionalAndUnrecognizedNamesInOrder) {
  const Json& schema = *find_tool("partition_rename")->input_schema;
  ArgumentReport report = schema_property_names(schema, Json::parse(R"({"force":true,"id":null,"x":1})"));
  EXPECT_EQ(report.required, (Names{"id", "display_name"}));
  EXPECT_EQ(report.missing, Names{"display_name"});  // null counts as present
  EXPECT_TRUE(report.optional.empty());
  EXPECT_EQ(report.unrecognized, (Names{"force", "x"}));

  // No arguments object at all counts like an empty one: each required name is missing, and there
  // is nothing to call unrecognized.
  ArgumentReport absent = schema_property_names(schema, std::nullopt);
  EXPECT_EQ(absent.missing, (Names{"id", "display_name"}));
  EXPECT_TRUE(absent.unrecognized.empty());

  ArgumentReport ping = schema_property_names(*find_tool("ping")->input_schema, Json::parse(R"({"a":1})"));
  EXPECT_TRUE(ping.missing.empty());
  EXPECT_EQ(ping.unrecognized, Names{"a"});

  // `optional` is read from the schema, not from the call: one argument is sent, yet 16 names come
  // back. An optional field added to or taken from recall's schema changes this count.
  ArgumentReport recall = schema_property_names(*find_tool("recall")->input_schema, Json::parse(R"({"limit":3})"));
  EXPECT_EQ(recall.missing, Names{"query"});
  EXPECT_EQ(recall.optional.size(), 16u);
  EXPECT_EQ(recall.optional.front(), "k");
}

// The 3 in `required` is skipped without losing the names on either side of it, so "a" and "b"
// remain. Since `b` is sent, only `a` is missing; it is unrecognized as well, because being
// required does not make a name a known property.
TEST(ArgumentCheck, SchemaMembersOfTheWrongShapeAreIgnored) {
  Json schema = Json::parse(R"({"type":"object","required":["a",3,"b"],"properties":[]})");
  ArgumentReport report = schema_property_names(schema, Json::parse(R"({"b":1})"));
  EXPECT_EQ(report.required, (Names{"a", "b"}));
  EXPECT_EQ(report.missing, Names{"a"});
  EXPECT_EQ(report.unrecognized, Names{"b"});  // no properties object: every name is unknown
}

// The whole text is compared, so wording and punctuation are fixed here. The misspelt `nme` fills
// nothing in: both required names stay missing and it is listed at the end.
TEST(ArgumentCheck, MessageListsMissingThenAcceptedThenUnrecognized) {
  const Json& rename = *find_tool("partition_rename")->input_schema;
  EXPECT_EQ(tool_argument_list(schema_property_names(rename, Json::parse(R"({"nme":"x"})")), "partition_rename"),
            "partition_rename is missing required field(s): id, display_name. Accepted fields: id, display_name; "
            "next: resend with the required field(s) filled in. Not recognized: nme (ignored on a valid call).");

  const Json& storage = *find_tool("storage_fetch")->input_schema;
  // An empty object leaves `path` missing and nothing unrecognized, so the closing "Not
  // recognized" sentence drops out. The "(optional)" mark stands once, after the optional names
  // that follow the required one.
  ToolCallError error = missing_arguments_error(schema_property_names(storage, Json::object()), "storage_fetch");
  EXPECT_EQ(error.code, -32602);
  EXPECT_EQ(error.message,
            "storage_fetch is missing required field(s): path. Accepted fields: path, save_to, overwrite "
            "(optional); next: resend with the required field(s) filled in.");
  EXPECT_EQ(error.data, Json::parse(R"({"status":"error","error_code":"invalid_params"})"));
}

// Builds a result flagged as an error, the state in which promotion looks at the text; a test that
// needs an unflagged one clears `is_error` afterwards.
CallToolResult error_result(std::vector<Json> content) {
  CallToolResult result;
  result.content = std::move(content);
  result.is_error = true;
  return result;
}

Json text_item(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// The image item comes first and has no text, so the search must pass over it to the first text
// item. That item's full text becomes the message, and the code and data match those of
// missing_arguments_error.
TEST(PromoteParamError, TurnsADecodingFailureResultIntoTheInvalidParamsError) {
  const std::string failure = "failed to deserialize parameters: missing field `key`";
  auto promoted = promote_param_error(error_result({Json{{"type", "image"}}, text_item(failure)}));
  ASSERT_FALSE(promoted.ok());
  EXPECT_EQ(promoted.error().code, -32602);
  EXPECT_EQ(promoted.error().message, failure);
  EXPECT_EQ(promoted.error().data, Json::parse(R"({"status":"error","error_code":"invalid_params"})"));

  // Exactly the prefix (33 bytes) is enough.
  EXPECT_FALSE(promote_param_error(error_result({text_item("failed to deserialize parameters:")})).ok());
}

// Each case breaks one condition for promotion and must come back as it was. Here the text would
// qualify, but the result is not flagged as an error.
TEST(PromoteParamError, LeavesEverythingElseAlone) {
  const std::string failure = "failed to deserialize parameters: x";
  CallToolResult not_flagged = error_result({text_item(failure)});
  not_flagged.is_error = false;
  EXPECT_TRUE(promote_param_error(not_flagged).ok());
  // Only the first text item counts.
  EXPECT_TRUE(promote_param_error(error_result({text_item("boom"), text_item(failure)})).ok());
  // Without the colon the text is 32 bytes, one short of the prefix.
  EXPECT_TRUE(promote_param_error(error_result({text_item("failed to deserialize parameters")})).ok());
  // An error result with no content has no text to test, so it stays a result.
  EXPECT_TRUE(promote_param_error(error_result({})).ok());
  // An outcome that is already an error keeps its own code; it is not turned into -32602.
  ToolOutcome error = make_err(ToolCallError{-32603, "x", std::nullopt});
  EXPECT_EQ(promote_param_error(error).error().code, -32603);
}

}  // namespace
}  // namespace tq::tools
