// The line and list rules under the front matter reader: "key: value" lines,
// list values, quoted values and the tag list's cap.
#include "notes/frontmatter_lines.h"

#include <gtest/gtest.h>

#include "notes/frontmatter_values.h"

namespace tq::notes {
namespace {

using Strings = std::vector<std::string>;

// The first colon ends the key, so "a:b:c" keeps "b:c" whole. Space after the colon stays in the
// value while space at the line's end goes.
TEST(FrontmatterLinesTest, FrontMatterLines) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"a:b:c", std::make_pair("a", "b:c")},
      {"key:", std::make_pair("key", "")},
      {"  my key_1.x : value ", std::make_pair("my key_1.x", " value")},
      {": x", std::nullopt},
      {"# note", std::nullopt},
      {"- item", std::nullopt},
      {"bad/key: x", std::nullopt},
      {"no colon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_key_value(c.line), c.expected) << c.line;

  // A closed bracket list wins over the lines after it; "[x" has no closing bracket and becomes
  // one item.
  EXPECT_EQ(split_list_value("[a, 'b', c, ]", {"ignored"}), (Strings{"a", "b", "c"}));
  EXPECT_EQ(split_list_value("[x", {}), Strings{"[x"});
  // The single empty string comes after "b", so the item "- ''" adds nothing, and just one of the
  // last two lines does.
  EXPECT_EQ(split_list_value("", {"- a", "- ''", "b", "", "''"}), (Strings{"a", "b", ""}));
  EXPECT_EQ(flow_list_items(" \"q\" ,, r "), (Strings{"q", "r"}));
  EXPECT_EQ(unquote_value(" 'x' "), "x");
  // A lone quote is both first and last character, yet it is no pair, so nothing is stripped.
  EXPECT_EQ(unquote_value("'"), "'");
  EXPECT_EQ(unquote_value("'x\""), "'x\"");
}

TEST(FrontmatterLinesTest, UniqueTagsStopAtTenThousand) {
  Strings tags;
  std::unordered_set<std::string> seen;
  add_unique_tag(tags, seen, "Tag");
  add_unique_tag(tags, seen, "tag");
  add_unique_tag(tags, seen, "tag");
  add_unique_tag(tags, seen, "");
  EXPECT_EQ(tags, (Strings{"Tag", "tag"}));
  // "Tag" and "tag" are in already, so t0 to t9997 are the 9998 that still fit; t9998 and t9999
  // are ignored.
  for (int i = 0; i < 10000; ++i) add_unique_tag(tags, seen, "t" + std::to_string(i));
  EXPECT_EQ(tags.size(), kMaxTagsPerNote);
  EXPECT_EQ(tags.back(), "t9997");
}

}  // namespace
}  // namespace tq::notes
