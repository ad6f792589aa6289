// The recall filter against filter-index entries: every condition, the
// order-independent edge cases of each, and the emptiness rule.
#include <gtest/gtest.h>

#include "engine/recall_filter.h"

namespace tq::engine {
namespace {

// The creation time lies far above the 5000 and 6000 used as date limits below, so a row can tell
// whether the source date or the creation time was compared.
FilterEntry user_entry(std::vector<std::string> tags = {}) {
  FilterEntry e;
  e.tags = std::move(tags);
  e.created_ms = 1'700'000'000'000ull;
  return e;
}

// Connector and source URI are all that set a chunk apart from a saved memory in these tests.
FilterEntry chunk_entry(std::string connector, std::string uri, std::vector<std::string> tags = {}) {
  FilterEntry e = user_entry(std::move(tags));
  e.connector_id = std::move(connector);
  e.source_uri = std::move(uri);
  return e;
}

ObjectKey partition_of(uint8_t b) {
  ObjectKey k{};
  k.bytes[15] = b;
  return k;
}

struct Case {
  const char* name;
  RecallFilter filter;
  FilterEntry entry;
  bool expected;
};

// Starts from a default filter, which lets entries through, so each row's outcome depends on the
// one condition its lambda sets.
RecallFilter with(auto&& fn) {
  RecallFilter f;
  fn(f);
  return f;
}

// Missing data is judged per condition. An entry without tags fails tags_any but passes tags_none;
// one without an object type fails a type filter; one without a branch passes a named branch; and
// a connector absent from the current-branch map passes whatever its branch is.
TEST(RecallFilterTest, TableOfConditions) {
  // Folder and URI are compared with backslashes turned into slashes, letter case ignored and the
  // folder's outer slashes removed. The match must end at a path boundary, so "docs" takes
  // docs/a.md but not docs-old/a.md, and "//" shrinks to nothing and takes every chunk. Object
  // types are lowered on the entry's side only, so a filter must give them in lower case: "Fact"
  // does not find objtype:fact.
  const std::vector<Case> cases = {
      {"scope all takes chunks", with([](auto&) {}), chunk_entry("c1", "a.md"), true},
      {"scope user keeps saved memories", with([](auto& f) { f.scope = ScopeUser{}; }), user_entry(), true},
      {"scope user drops chunks", with([](auto& f) { f.scope = ScopeUser{}; }), chunk_entry("c1", "a.md"), false},
      {"scope connectors drops saved", with([](auto& f) { f.scope = ScopeConnectors{}; }), user_entry(), false},
      {"scope connectors keeps chunks", with([](auto& f) { f.scope = ScopeConnectors{}; }), chunk_entry("c1", "a"),
       true},
      {"one connector keeps its own", with([](auto& f) { f.scope = ScopeConnector{"c1"}; }), chunk_entry("c1", "a"),
       true},
      {"one connector drops another", with([](auto& f) { f.scope = ScopeConnector{"c1"}; }), chunk_entry("c2", "a"),
       false},
      {"tags are case-sensitive", with([](auto& f) { f.tags_any = {"Work"}; }), user_entry({"work"}), false},
      {"tags_any hit", with([](auto& f) { f.tags_any = {"x", "work"}; }), user_entry({"work"}), true},
      {"untagged fails tags_any", with([](auto& f) { f.tags_any = {"work"}; }), user_entry(), false},
      {"untagged passes tags_none", with([](auto& f) { f.tags_none = {"work"}; }), user_entry(), true},
      {"tags_none excludes", with([](auto& f) { f.tags_none = {"secret"}; }), user_entry({"a", "secret"}), false},
      {"partition equal", with([](auto& f) { f.partition = partition_of(0); }), user_entry(), true},
      {"partition differs", with([](auto& f) { f.partition = partition_of(7); }), user_entry(), false},
      {"named branch differs",
       with([](auto& f) { f.branch_scope = BranchNamed{"main"}; }),
       [] { auto e = chunk_entry("repo", "src/a.rs"); e.branch = "dev"; return e; }(), false},
      {"no branch passes named", with([](auto& f) { f.branch_scope = BranchNamed{"main"}; }),
       chunk_entry("repo", "a"), true},
      {"current branch mapped and equal",
       with([](auto& f) { f.branch_scope = BranchCurrent{{{"repo", "main"}}}; }),
       [] { auto e = chunk_entry("repo", "a"); e.branch = "main"; return e; }(), true},
      {"current branch mapped and different",
       with([](auto& f) { f.branch_scope = BranchCurrent{{{"repo", "main"}}}; }),
       [] { auto e = chunk_entry("repo", "a"); e.branch = "old"; return e; }(), false},
      {"current branch connector missing from map passes",
       with([](auto& f) { f.branch_scope = BranchCurrent{{{"other", "main"}}}; }),
       [] { auto e = chunk_entry("repo", "a"); e.branch = "old"; return e; }(), true},
      {"folder needs a source", with([](auto& f) { f.folder = "docs"; }), user_entry(), false},
      {"folder with slashes around", with([](auto& f) { f.folder = "/docs/"; }), chunk_entry("c", "docs/a.md"), true},
      {"folder backslash and capitals", with([](auto& f) { f.folder = "\\Docs\\Guide\\"; }),
       chunk_entry("c", "docs/guide/x.md"), true},
      {"folder sibling prefix is not inside", with([](auto& f) { f.folder = "docs"; }),
       chunk_entry("c", "docs-old/a.md"), false},
      {"folder equal to the uri", with([](auto& f) { f.folder = "docs/a.md"; }), chunk_entry("c", "docs/a.md"), true},
      {"folder of slashes takes every chunk", with([](auto& f) { f.folder = "//"; }), chunk_entry("c", "x/y"), true},
      {"source uri backslashes", with([](auto& f) { f.folder = "docs"; }), chunk_entry("c", "Docs\\a.md"), true},
      {"object type trimmed and lowered on the entry", with([](auto& f) { f.object_types = {"decision"}; }),
       [] { auto e = user_entry(); e.object_type = " Decision "; return e; }(), true},
      {"object type from objtype tag", with([](auto& f) { f.object_types = {"fact"}; }),
       user_entry({"objtype:fact"}), true},
      {"filter types compared as given", with([](auto& f) { f.object_types = {"Fact"}; }),
       user_entry({"objtype:fact"}), false},
      {"no object type fails", with([](auto& f) { f.object_types = {"fact"}; }), user_entry(), false},
      {"created_after inclusive on source date",
       with([](auto& f) { f.created_after = 5000; }), user_entry({"src_date_ms:5000"}), true},
      {"created_before exclusive on source date",
       with([](auto& f) { f.created_before = 5000; }), user_entry({"src_date_ms:5000"}), false},
      {"source date wins over creation",
       with([](auto& f) { f.created_before = 6000; }), user_entry({"src_date_ms:+10"}), true},
      {"malformed first source tag falls back to creation",
       with([](auto& f) { f.created_before = 6000; }), user_entry({"src_date_ms:x", "src_date_ms:10"}), false},
  };
  // The date rows use a window that includes created_after and excludes created_before. A source
  // date of 10 passes a limit of 6000 although the entry was created much later. If the first
  // source tag is malformed, a good one after it is not tried: the creation time is compared, and
  // the row fails.
  for (const Case& c : cases) EXPECT_EQ(c.filter.matches(c.entry), c.expected) << c.name;
}

TEST(RecallFilterTest, EmptinessFollowsEveryField) {
  EXPECT_TRUE(RecallFilter{}.is_empty());
  // A current-branch scope with an empty map refuses nothing, since connectors missing from the
  // map pass, so it counts as no condition. One mapped connector is enough to change that.
  EXPECT_TRUE(with([](auto& f) { f.branch_scope = BranchCurrent{}; }).is_empty());
  EXPECT_FALSE(with([](auto& f) { f.branch_scope = BranchCurrent{{{"r", "main"}}}; }).is_empty());
  EXPECT_FALSE(with([](auto& f) { f.branch_scope = BranchNamed{"main"}; }).is_empty());
  EXPECT_FALSE(with([](auto& f) { f.scope = ScopeUser{}; }).is_empty());
  EXPECT_FALSE(with([](auto& f) { f.created_before = 1; }).is_empty());
  // A folder set to empty text still counts as set: what matters is that the field was given, not
  // what it holds.
  EXPECT_FALSE(with([](auto& f) { f.folder = ""; }).is_empty());
  EXPECT_FALSE(with([](auto& f) { f.tags_none = {"x"}; }).is_empty());
}

TEST(RecallFilterTest, ScopeTexts) {
  EXPECT_EQ(parse_recall_scope("all"), RecallScope{ScopeAll{}});
  EXPECT_EQ(parse_recall_scope("user"), RecallScope{ScopeUser{}});
  EXPECT_EQ(parse_recall_scope("connectors"), RecallScope{ScopeConnectors{}});
  // Everything after the colon becomes the connector id.
  EXPECT_EQ(parse_recall_scope("connector:abc"), RecallScope{ScopeConnector{"abc"}});
  // Scope words are case-sensitive, and an unknown one yields no value instead of falling back to
  // all.
  EXPECT_FALSE(parse_recall_scope("User"));
}

TEST(RecallFilterTest, SourceDateTagRules) {
  // Unrelated tags are skipped, and one leading plus sign is accepted before the digits.
  EXPECT_EQ(source_date_from_tags({"a", "src_date_ms:+42"}), 42u);
  EXPECT_FALSE(source_date_from_tags({"src_date_ms:"}));
  EXPECT_FALSE(source_date_from_tags({"src_date_ms:+"}));
  EXPECT_FALSE(source_date_from_tags({"src_date_ms:-5"}));
  // This number exceeds the largest 64-bit value, 18446744073709551615, and is refused rather than
  // wrapped or capped.
  EXPECT_FALSE(source_date_from_tags({"src_date_ms:99999999999999999999"}));
  // The first objtype tag decides even when nothing follows its colon, so the result is empty text
  // and the later "b" is not reached.
  EXPECT_EQ(object_type_from_tags({"x", "objtype:", "objtype:b"}), std::string());
}

}  // namespace
}  // namespace tq::engine
