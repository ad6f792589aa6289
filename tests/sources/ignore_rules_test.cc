// The per-file tests of the source readers: ".gitignore" lines as rules and
// the bookmark store names.
#include "sources/ignore_rules.h"

#include <gtest/gtest.h>

#include "sources/bookmark_stores.h"

namespace tq::sources {
namespace {

// Compares parsed ignore lines with whole expected rules and checks which file names count as
// bookmark stores. This helper builds the expected rule, with every flag off by default so that a
// case names only what differs. Nothing touches the disk: both functions under test get plain
// strings.
IgnoreRule rule(std::vector<std::string> components, bool negated = false, bool dir_only = false,
                bool anchored = false, std::string base = "") {
  return IgnoreRule{std::move(base), std::move(components), negated, dir_only, anchored};
}

TEST(IgnoreRulesTest, IgnoreLines) {
  struct Case {
    std::string line;
    std::optional<IgnoreRule> expected;
  };
  // A slash at the end only limits the rule to folders; one at the start or in the middle anchors
  // it, so "docs/" is not anchored but "/build/" is. Trailing blanks are cut while leading ones
  // count, except before a "#". Backslashes and a byte order mark are kept as ordinary characters.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"# comment", std::nullopt},
      {"  # indented comment", std::nullopt},
      {"a#b", rule({"a#b"})},
      {"build   ", rule({"build"})},
      {"build\r", rule({"build"})},
      {"build\t\u00a0", rule({"build"})},
      {"  lead", rule({"  lead"})},
      {"!", std::nullopt},
      {"!!x", rule({"!x"}, true)},
      {" !x", rule({" !x"})},
      {"/", std::nullopt},
      {"!/", std::nullopt},
      {"//", std::nullopt},
      {"/build/", rule({"build"}, false, true, true)},
      {"docs/", rule({"docs"}, false, true, false)},
      {"a/b", rule({"a", "b"}, false, false, true)},
      {"a//b", rule({"a", "", "b"}, false, false, true)},
      {"a/b/", rule({"a", "b"}, false, true, true)},
      {"\\#not-comment", rule({"\\#not-comment"})},
      {"a\\b", rule({"a\\b"})},
      {"\xEF\xBB\xBF*.log", rule({"\xEF\xBB\xBF*.log"})},
      {"**/x", rule({"**", "x"}, false, false, true)},
  };
  // The brackets make blanks at the ends of a failing line visible.
  for (const Case& c : cases) EXPECT_EQ(parse_ignore_line(c.line, ""), c.expected) << "line [" << c.line << "]";
}

TEST(IgnoreRulesTest, IgnoreRuleKeepsItsBase) {
  EXPECT_EQ(parse_ignore_line("*.o", "src/gen"), rule({"*.o"}, false, false, false, "src/gen"));
}

TEST(BookmarkStoreNamesTest, FileNames) {
  // Only the last path component is compared, and without regard to case.
  for (const char* yes : {"/home/u/.config/chrome/Default/Bookmarks", "BOOKMARKS", "profile/Places.sqlite",
                          "Library/Safari/Bookmarks.plist"})
    EXPECT_TRUE(bookmark_store_kind(yes).has_value()) << yes;
  // The whole name has to match, so backups, side files and paths that end in a separator are no
  // stores.
  for (const char* no : {"Bookmarks.bak", "places.sqlite-wal", "bookmarks.json", "profile/..", "profile/", ""})
    EXPECT_FALSE(bookmark_store_kind(no).has_value()) << no;
}

}  // namespace
}  // namespace tq::sources
