// The argument check before a call: what the schema says of the names, and
// the message for missing ones.
#include "catalogue/argument_check.h"
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

namespace tq::catalogue {
namespace {

using Names = std::vector<std::string>;

TEST(ArgumentCheck, ReportsMissingOptionalAndUnrecognizedNamesInOrder) {
  const Json& schema = *find_tool("partition_rename")->input_schema;
  // Here id is given as null and display_name is absent, so display_name alone is missing. The
  // schema has no force or x, and both come back as unrecognized.
  ArgumentReport report = schema_property_names(schema, Json::parse(R"({"force":true,"id":null,"x":1})"));
  EXPECT_EQ(report.required, (Names{"id", "display_name"}));
  EXPECT_EQ(report.missing, Names{"display_name"});  // null counts as present
  EXPECT_TRUE(report.optional.empty());
  EXPECT_EQ(report.unrecognized, (Names{"force", "x"}));

  // Having no arguments at all must work too: both required names are missing and nothing is
  // unrecognized.
  ArgumentReport absent = schema_property_names(schema, std::nullopt);
  EXPECT_EQ(absent.missing, (Names{"id", "display_name"}));
  EXPECT_TRUE(absent.unrecognized.empty());

  ArgumentReport ping = schema_property_names(*find_tool("ping")->input_schema, Json::parse(R"({"a":1})"));
  EXPECT_TRUE(ping.missing.empty());
  EXPECT_EQ(ping.unrecognized, Names{"a"});

  ArgumentReport recall = schema_property_names(*find_tool("recall")->input_schema, Json::parse(R"({"limit":3})"));
  EXPECT_EQ(recall.missing, Names{"query"});
  // The count changes when recall gains or loses an optional parameter, and k must stay first in
  // the list.
  EXPECT_EQ(recall.optional.size(), 16u);
  EXPECT_EQ(recall.optional.front(), "k");
}

TEST(ArgumentCheck, SchemaMembersOfTheWrongShapeAreIgnored) {
  // The number 3 stands among the required names, and properties is an array. Both are passed over
  // without an error: required shrinks to a and b, and b is unrecognized although it is required.
  Json schema = Json::parse(R"({"type":"object","required":["a",3,"b"],"properties":[]})");
  ArgumentReport report = schema_property_names(schema, Json::parse(R"({"b":1})"));
  EXPECT_EQ(report.required, (Names{"a", "b"}));
  EXPECT_EQ(report.missing, Names{"a"});
  EXPECT_EQ(report.unrecognized, Names{"b"});  // no properties object: every name is unknown
}

TEST(ArgumentCheck, MessageListsMissingThenAcceptedThenUnrecognized) {
  const Json& rename = *find_tool("partition_rename")->input_schema;
  EXPECT_EQ(tool_argument_list(schema_property_names(rename, Json::parse(R"({"nme":"x"})")), "partition_rename"),
            "partition_rename is missing required field(s): id, display_name. Accepted fields: id, display_name; "
            "next: resend with the required field(s) filled in. Not recognized: nme (ignored on a valid call).");

  const Json& storage = *find_tool("storage_fetch")->input_schema;
  // An empty object leaves nothing unrecognized, so the message ends after the next step, without
  // a "Not recognized" sentence. The "(optional)" mark is absent from the rename message, where
  // both fields are required.
  EXPECT_EQ(tool_argument_list(schema_property_names(storage, Json::object()), "storage_fetch"),
            "storage_fetch is missing required field(s): path. Accepted fields: path, save_to, overwrite "
            "(optional); next: resend with the required field(s) filled in.");
}

}  // namespace
}  // namespace tq::catalogue
