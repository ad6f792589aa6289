// A record declared the way any module declares its own (here from another
// namespace), read alone, inside a list and inside another record.
#include <gtest/gtest.h>

#include "records/json/json_read.h"
#include "test_util.h"

namespace tq::elsewhere {

// Reads two plain structs, declared outside the reader's own namespace, through json::read_json.
// Each struct has a function returning a RecordDesc that lists its fields, and the macros in
// records::json tie the type to that function, so a KnownThing inside a Holder's vector or map
// follows the same rules as one read alone. The two functions must be declared before the macros
// that name them.
struct KnownThing {
  std::string name;
  uint16_t port = 8080;
  std::optional<std::string> note;
  bool operator==(const KnownThing&) const = default;
};

struct Holder {
  std::vector<KnownThing> things;
  std::map<std::string, KnownThing> by_name;
};

const records::json::RecordDesc<KnownThing>& known_thing_record();
const records::json::RecordDesc<Holder>& holder_record();

}  // namespace tq::elsewhere

namespace tq::records::json {
TQ_JSON_READ_DECLARE(elsewhere::KnownThing);
TQ_JSON_READ_DECLARE(elsewhere::Holder);
TQ_JSON_READ_RECORD(elsewhere::KnownThing, elsewhere::known_thing_record)
TQ_JSON_READ_RECORD(elsewhere::Holder, elsewhere::holder_record)
}  // namespace tq::records::json

namespace tq::elsewhere {

namespace json = records::json;

const json::RecordDesc<KnownThing>& known_thing_record() {
  static const auto desc = json::record<KnownThing>("KnownThing", {
      json::required<&KnownThing::name>("name"),
      json::defaulted<&KnownThing::port>("port"),
      json::optional<&KnownThing::note>("note"),
  });
  return desc;
}

const json::RecordDesc<Holder>& holder_record() {
  // Both members are defaulted, so the text may give either one alone, as the fault cases below
  // do.
  static const auto desc = json::record<Holder>("Holder", {
      json::defaulted<&Holder::things>("things"),
      json::defaulted<&Holder::by_name>("by_name"),
  });
  return desc;
}

namespace {

using records::testing::outcome;

TEST(RecordApiTest, RecordsOfAnyModule) {
  auto thing = json::read_json<KnownThing>(R"({"name": "a"})");
  ASSERT_TRUE(thing.ok());
  EXPECT_EQ(*thing, (KnownThing{"a", 8080, std::nullopt}));

  auto holder = json::read_json<Holder>(R"({"things": [["b", 1, null]], "by_name": {"c": {"name": "c", "note": "n"}}})");
  ASSERT_TRUE(holder.ok()) << holder.error().to_string();
  EXPECT_EQ(holder->things, (std::vector<KnownThing>{{"b", 1, std::nullopt}}));
  EXPECT_EQ(holder->by_name.at("c"), (KnownThing{"c", 8080, "n"}));

  // Column 23 is the inner object's closing brace: a missing field is known only once the object
  // ends.
  EXPECT_EQ(outcome(json::read_json<Holder>(R"({"things": [{"port": 1}]})")), "missing field `name` at line 1 column 23");
  // The note key may be absent from an object, yet the array form must reach it: two elements are
  // given and three are needed.
  EXPECT_EQ(outcome(json::read_json<Holder>(R"({"things": [["b", 1]]})")),
            "invalid length 2, expected struct KnownThing with 3 elements at line 1 column 20");
}

}  // namespace
}  // namespace tq::elsewhere
