/*
 * Checks how the list of connectors is turned into JSON and read back, including what the reader
 * changes on the way. It accepts an older key name and rewrites roots into one spelling, so text
 * read and then written again can differ from what was in the file. Writing can fail as well, on
 * bytes that aren't UTF-8, which is why the tests go through a small helper that unwraps the
 * result.
 */
#include "state/connector_registry_json.h"

#include <gtest/gtest.h>

#include "read_case.h"

namespace tq::state {
namespace {

using testing::expect_cases;

// A failed write is recorded as a test failure and gives an empty string, so callers can compare
// the text without touching an error result. EXPECT is used because the ASSERT macros only work in
// functions that return void.
std::string write(const std::vector<ConnectorEntry>& entries) {
  auto text = write_connector_registry_json(entries);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Sets every field except paused, which keeps its default; the round-trip test covers a paused
// entry separately.
ConnectorEntry full_entry() {
  ConnectorEntry e;
  e.connector_id = "mail";
  e.root = "/home/u/Mail/inbox.mbox";
  e.partition_id = "0123456789abcdef0123456789abcdef";
  e.gitignore_aware = true;
  e.exclude_folders = {"tmp"};
  e.include_folders = {"node_modules"};
  e.pending_partition = "Mail";
  e.kind = "mail";
  e.kind_options = {"a=1", "b"};
  return e;
}

TEST(ConnectorRegistryJson, WritesGoldenText) {
  EXPECT_EQ(write({}), "{\n  \"connectors\": []\n}");
  // The values follow the field order: id, root, partition, gitignore_aware, paused, exclude and
  // include folders, pending partition, kind, kind options. Unset and empty ones are left out of
  // the text, but the two flags are written even when false.
  ConnectorEntry minimal{"notes", "/home/u/notes \"q\"", {}, false, false, {}, {}, {}, {}, {}};
  EXPECT_EQ(write({minimal, full_entry()}), R"({
  "connectors": [
    {
      "connector_id": "notes",
      "root": "/home/u/notes \"q\"",
      "gitignore_aware": false,
      "paused": false
    },
    {
      "connector_id": "mail",
      "root": "/home/u/Mail/inbox.mbox",
      "partition_id": "0123456789abcdef0123456789abcdef",
      "gitignore_aware": true,
      "paused": false,
      "exclude_folders": [
        "tmp"
      ],
      "include_folders": [
        "node_modules"
      ],
      "pending_partition": "Mail",
      "kind": "mail",
      "kind_options": [
        "a=1",
        "b"
      ]
    }
  ]
})");
}

TEST(ConnectorRegistryJson, RoundTrips) {
  std::vector<ConnectorEntry> entries = {full_entry(), ConnectorEntry{"x", "/x", {}, false, true, {}, {}, {}, {}, {}}};
  auto back = read_connector_registry_json(write(entries));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->connectors, entries);
}

TEST(ConnectorRegistryJson, ReadsDefaultsAndOlderNames) {
  // Keys may come in any order, and unknown ones are skipped both in the entry ("note") and beside
  // the list ("v").
  auto minimal = read_connector_registry_json(R"({"connectors":[{"root":"/r","connector_id":"c","note":1}],"v":2})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->connectors.at(0), (ConnectorEntry{"c", "/r", {}, false, false, {}, {}, {}, {}, {}}));
  // The older key project_id fills partition_id. Writing uses the new name alone, so an old file
  // is converted the first time it is saved.
  auto older = read_connector_registry_json(R"({"connectors":[{"connector_id":"c","root":"/r","project_id":"ab"}]})");
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->connectors.at(0).partition_id, "ab");
  EXPECT_NE(write(older->connectors).find("\"partition_id\": \"ab\""), std::string::npos);
  EXPECT_EQ(write(older->connectors).find("project_id"), std::string::npos);
  // A null partition reads the same as an absent one, and its key is then left out when written.
  auto null_partition = read_connector_registry_json(R"({"connectors":[{"connector_id":"c","root":"/r","partition_id":null}]})");
  ASSERT_TRUE(null_partition.ok());
  EXPECT_FALSE(null_partition->connectors.at(0).partition_id.has_value());
  EXPECT_EQ(write(null_partition->connectors).find("partition_id"), std::string::npos);
}

// Readers get one spelling of each root, whatever the file holds; the id
// and the rest of the entry stay as written.
TEST(ConnectorRegistryJson, RootsReadInNormalForm) {
  struct Case {
    const char* written;
    const char* read;
  };
  // For absolute roots, repeated slashes, "." parts and a trailing slash are removed, but "/"
  // itself stays. A ".." is kept, since "/a/../b" and "/b" can be different folders when "/a" is a
  // symbolic link. Relative and empty roots come back unchanged.
  for (const Case& c : {Case{"/home/u/Mail/", "/home/u/Mail"}, Case{"/home//u///Mail//", "/home/u/Mail"},
                        Case{"/home/./u/Mail/.", "/home/u/Mail"}, Case{"/", "/"}, Case{"//", "/"},
                        Case{"/a/../b/", "/a/../b"}, Case{"/home/u/repo", "/home/u/repo"},
                        Case{"relative/dir/", "relative/dir/"}, Case{"", ""}}) {
    EXPECT_EQ(normal_connector_root(c.written), c.read) << c.written;
    // The id and the include folder end in a slash on purpose: if the clean-up reached beyond the
    // root, they would lose it.
    auto read = read_connector_registry_json(std::string(R"({"connectors":[{"connector_id":"mail/","root":")") +
                                             c.written + R"(","include_folders":["a/"]}]})");
    ASSERT_TRUE(read.ok()) << c.written;
    EXPECT_EQ(read->connectors.at(0).root, c.read);
    EXPECT_EQ(read->connectors.at(0).connector_id, "mail/");
    EXPECT_EQ(read->connectors.at(0).include_folders, std::vector<std::string>{"a/"});
  }
}

TEST(ConnectorRegistryJson, ReadingRules) {
  // Both partition names fill one field, so using the two together, or the old one twice, is a
  // duplicate reported under the new name. Null is refused for lists and flags, although
  // partition_id allows it. In the positional cases the outer array is the registry, the next its
  // list of connectors and the innermost one entry. A single bad entry makes the whole read fail,
  // so a caller doesn't get a partial list.
  expect_cases(
      {
          {"empty registry", R"({"connectors": []})", ""},
          {"both partition names", R"({"connectors":[{"connector_id":"c","root":"/r","partition_id":"a","project_id":"b"}]})",
           "duplicate field `partition_id`"},
          {"older name twice", R"({"connectors":[{"connector_id":"c","root":"/r","project_id":"a","project_id":"b"}]})",
           "duplicate field `partition_id`"},
          {"exclude null", R"({"connectors":[{"connector_id":"c","root":"/r","exclude_folders":null}]})",
           "invalid type: null, expected a sequence"},
          {"paused null", R"({"connectors":[{"connector_id":"c","root":"/r","paused":null}]})",
           "invalid type: null, expected a boolean"},
          {"paused string", R"({"connectors":[{"connector_id":"c","root":"/r","paused":"no"}]})",
           "invalid type: string \"no\", expected a boolean"},
          {"no connectors", R"({})", "missing field `connectors`"},
          {"entry without root", R"({"connectors":[{"connector_id":"c"}]})", "missing field `root`"},
          {"text after", R"({"connectors":[]} {})", "trailing characters"},
          {"positional", R"([[["c","/r",null,true]]])", ""},
          {"positional short", R"([[["c"]]])", "invalid length 1, expected struct ConnectorEntry with 10 elements"},
          {"positional eleven", R"([[["c","/r",null,false,false,[],[],null,null,[],1]]])", "trailing characters"},
          {"one bad entry spoils all", R"({"connectors":[{"connector_id":"c","root":"/r"},{"connector_id":1,"root":"/r"}]})",
           "invalid type: integer `1`, expected a string"},
      },
      read_connector_registry_json);
}

TEST(ConnectorRegistryJson, RefusesTextThatIsNotUtf8) {
  // The byte 0xff can't occur anywhere in UTF-8.
  ConnectorEntry e{"c", "/bad/\xff", {}, false, false, {}, {}, {}, {}, {}};
  auto refused = write_connector_registry_json({e});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "path contains invalid UTF-8 characters");
  // The root is made valid again, so the next refusal can only come from kind_options. There 0xc3
  // opens a two-byte character whose second byte is missing.
  e.root = "/ok";
  e.kind_options = {"\xc3"};
  EXPECT_FALSE(write_connector_registry_json({e}).ok());
  // Characters beyond ASCII are written as they are.
  e.kind_options = {"caf\xc3\xa9\x01"};
  auto text = write_connector_registry_json({e});
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"caf\xc3\xa9\\u0001\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace tq::state
