// A document read to be written back: every number comes out as the text
// it came in, and a text no single rewrite could keep is refused.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/json/json_number_text.h"
#include "records/json/json_strict_value.h"
#include "records/json/json_writer.h"

namespace tq::records::json {
namespace {

// Reads a text and writes it straight back. A refused text gives nullopt, so a comparison fails
// with a message instead of touching a missing value.
std::optional<std::string> rewritten(const std::string& text, JsonWriter::Style style = JsonWriter::Style::kCompact) {
  auto value = read_json_document(text);
  if (!value.ok()) return std::nullopt;
  JsonWriter writer(style);
  writer.json(value.value());
  return writer.take();
}

// The texts are already compact, so the output must match them byte for byte. As a double 1e-400
// would become zero, and the long integers exceed 64 bits, so only keeping the number's text
// passes.
TEST(JsonDocument, NumbersComeBackAsTheyWereWritten) {
  const char* const texts[] = {
      R"({"big":12345678901234567890123})",
      R"({"id":123456789012345678901234567890})",
      R"({"tiny":1e-400})",
      R"({"neg":-98765432109876543210987654321})",
      R"({"kept":[1.50,1E2,-0,0.1e+1,18446744073709551615,-9223372036854775808]})",
      "7",
  };
  for (const std::string text : texts) {
    EXPECT_EQ(rewritten(text), text) << text;
  }
  // Pretty style changes the spacing only: 1.50 keeps its last zero.
  EXPECT_EQ(rewritten("{\"a\": [1.50, {\"b\": 2e-400}]}", JsonWriter::Style::kPretty),
            "{\n  \"a\": [\n    1.50,\n    {\n      \"b\": 2e-400\n    }\n  ]\n}");
}

// Repeated keys are refused at any depth, even with equal values. 1e400 is refused for its size,
// although the tiny 1e-400 above is kept.
TEST(JsonDocument, ATextNoRewriteCouldKeepIsRefused) {
  const char* const texts[] = {
      R"({"a":1,"a":2})",
      R"({"mcpServers":{"x":{},"x":{}}})",
      R"([{"k":"v","k":"v"}])",
      R"({"a":1e400})",
      R"({"a":01})",
      R"({"a":1,})",
  };
  for (const std::string text : texts) {
    EXPECT_FALSE(read_json_document(text).ok()) << text;
  }
}

TEST(JsonDocument, OnlyNumbersAreHeldAsText) {
  auto value = read_json_document(R"({"n":12,"s":"12","b":true,"z":null})");
  ASSERT_TRUE(value.ok());
  // The number 12 and the string "12" hold the same characters, yet only the number yields a text
  // here.
  EXPECT_EQ(number_text(value.value()["n"]), "12");
  EXPECT_EQ(number_text(value.value()["s"]), std::nullopt);
  EXPECT_TRUE(value.value()["s"].is_string());
  EXPECT_TRUE(value.value()["b"].is_boolean());
  EXPECT_TRUE(value.value()["z"].is_null());
}

}  // namespace
}  // namespace tq::records::json
