// Wire records: a message read by the strict rules in every member, named
// or passed over, with the record's own fields checked by type and
// presence, the object form only and a size limit; and the same record
// buffered first (inside an internally tagged message), where a repeated
// key is kept as written until the strict reading refuses it.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/json/json_wire.h"

namespace tq::records::json {
namespace {

struct WireProbe {
  std::string name;
  std::optional<uint32_t> count;
  nlohmann::ordered_json extra = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
};

const RecordDesc<WireProbe>& wire_probe_record() {
  static const auto desc = wire_record<WireProbe>("WireProbe", {
      required<&WireProbe::name>("name"),
      optional<&WireProbe::count>("count"),
      defaulted<&WireProbe::extra, StrictValueRead>("extra"),
  });
  return desc;
}

using WireProbeRead = RecordRead<WireProbe, wire_probe_record>;

JsonResult<WireProbe> read_probe(std::string_view text) { return read_wire<WireProbe, WireProbeRead>(text, 1024); }

TEST(JsonWire, WellFormedMessagesReadAsTheirRecord) {
  auto probe = read_probe(R"( {"count":3,"other":{"a":[1,{"b":null}]},"name":"n","extra":{"x":18446744073709551615}} )");
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  EXPECT_EQ(probe->name, "n");
  EXPECT_EQ(probe->count, 3u);
  EXPECT_EQ(probe->extra, (nlohmann::ordered_json{{"x", 18446744073709551615ull}}));

  auto bare = read_probe(R"({"name":"n","extra":null})");
  ASSERT_TRUE(bare.ok()) << bare.error().to_string();
  EXPECT_EQ(bare->count, std::nullopt);
  EXPECT_TRUE(bare->extra.is_null()) << "a null value is a value, not an absent member";
  EXPECT_TRUE(read_probe(R"({"name":"n"})")->extra.is_discarded());
}

TEST(JsonWire, MessagesThatReadTwoWaysAreRefusedWithTheFaultNamed) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","other":1,"other":2})", "duplicate field `other`"},
      {R"({"name":"a","other":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"name":"a","other":[{"k":1},{"k":1,"k":1}]})", "duplicate field `k`"},
      {R"({"name":"a","extra":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"name":"a"} x)", "trailing characters"},
      {R"({"name":"a"}{"name":"b"})", "trailing characters"},
      {"{\"name\":\"a\",\"other\":\"\xc3\"}", "invalid unicode code point"},
      {R"({"name":"a","other":"\udc00"})", "surrogate"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"count":1})", "missing field `name`"},
      {R"(["a",1,null])", "invalid type: sequence, expected an object"},
      {R"("a")", "invalid type: string \"a\", expected an object"},
      {"", "expected value"},
      {R"({"name":")" + std::string(1100, 'x') + R"("})", "the message is longer than 1024 bytes"},
      {std::string(200, '[') + std::string(200, ']'), "expected an object"},
      {R"({"name":"a","other":)" + std::string(130, '[') + std::string(130, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& [text, fault] : rows) {
    auto probe = read_probe(text);
    ASSERT_FALSE(probe.ok()) << text;
    EXPECT_NE(probe.error().to_string().find(fault), std::string::npos) << text << ": " << probe.error().to_string();
  }
}

}  // namespace

template <>
struct JsonRead<WireProbe> : RecordRead<WireProbe, wire_probe_record> {};

namespace {

// A wire record inside a message that is buffered before its layout is
// known: a repeated key the buffer kept is refused all the same.
TEST(JsonWire, BufferedValuesAreHeldToTheSameRules) {
  const auto read_buffered = [](std::string_view text) -> JsonResult<WireProbe> {
    auto content = read_json<Content>(text);
    if (!content.ok()) return tq::make_err(std::move(content).error());
    ContentDeserializer de(*content);
    return JsonRead<WireProbe>::read(de);
  };
  auto good = read_buffered(R"({"name":"n","extra":{"a":1},"other":[1]})");
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(good->extra, (nlohmann::ordered_json{{"a", 1}}));
  for (const char* text : {R"({"name":"n","extra":{"a":1,"a":2}})", R"({"name":"n","other":{"a":1,"a":2}})",
                           R"({"name":"n","other":1,"other":1})"}) {
    auto probe = read_buffered(text);
    ASSERT_FALSE(probe.ok()) << text;
    EXPECT_NE(probe.error().to_string().find("duplicate field"), std::string::npos) << probe.error().to_string();
  }
}

}  // namespace
}  // namespace tq::records::json
