// The per-file tests of connector readers: ".gitignore" lines as rules, the
// Markdown note test and the bookmark store test.
#include "engine/connector_file_rules.h"

#include <gtest/gtest.h>

namespace tq::engine {
namespace {

// Checks, on literal tables, how an ignore line is parsed into a rule and how Markdown notes and
// bookmark stores are recognised by path. This function builds the expected rule, with defaults
// for a plain pattern, so a table row names only what differs. Whole rules are compared, so a row
// also checks the flags it leaves at their defaults.
IgnoreRule rule(std::vector<std::string> components, bool negated = false, bool dir_only = false,
                bool anchored = false, std::string base = "") {
  return IgnoreRule{std::move(base), std::move(components), negated, dir_only, anchored};
}

TEST(ConnectorFileRulesTest, IgnoreLines) {
  struct Case {
    std::string line;
    std::optional<IgnoreRule> expected;
  };
  // Trailing white space is trimmed and leading is kept, though an indented "#" still starts a
  // comment. Only the first "!" negates. A slash at the start or in the middle anchors the rule,
  // while one at the end only sets dir_only: "/build/" gets both flags, "docs/" just the second.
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
  // The brackets make blanks at either end of the line visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(parse_ignore_line("", c.line), c.expected) << "line [" << c.line << "]";
}

TEST(ConnectorFileRulesTest, IgnoreRuleKeepsItsBase) {
  EXPECT_EQ(parse_ignore_line("src/gen", "*.o"), rule({"*.o"}, false, false, false, "src/gen"));
}

TEST(ConnectorFileRulesTest, MarkdownNotes) {
  for (const char* yes : {"Notes/Plan.MD", "x.mD", ".md", "a/b/c.md"}) EXPECT_TRUE(is_markdown_note(yes)) << yes;
  // Case is ignored, but ".md" must end the path exactly; one trailing blank rules it out.
  for (const char* no : {"md", "readme.markdown", "a.md.bak", "a.md ", "", "a.mdx"})
    EXPECT_FALSE(is_markdown_note(no)) << no;
}

TEST(ConnectorFileRulesTest, BookmarkStores) {
  for (const char* yes : {"/home/u/.config/chrome/Default/Bookmarks", "BOOKMARKS", "profile/Places.sqlite",
                          "Library/Safari/Bookmarks.plist"})
    EXPECT_TRUE(is_bookmark_store_file(yes)) << yes;
  // The whole last path component must match, so an added "-wal" fails, and "profile/" has no file
  // name to match.
  for (const char* no : {"Bookmarks.bak", "places.sqlite-wal", "bookmarks.json", "profile/..", "profile/", ""})
    EXPECT_FALSE(is_bookmark_store_file(no)) << no;
}

}  // namespace
}  // namespace tq::engine
