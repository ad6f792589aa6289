// The small helpers other parts of the system call: text terms, front-matter
// lines, mail addresses and ignore patterns.
#include <gtest/gtest.h>

#include "engine/text_helpers.h"

namespace tq::engine {
namespace {

using Strings = std::vector<std::string>;

// Words are split at the hyphen and lowercased beyond ASCII, and The, MORE, than and of leave no
// term.
TEST(TextHelpersTest, ContentTerms) {
  EXPECT_EQ(content_terms("The quick \xc3\x84pfel-Kuchen cost MORE than 100g of gold"),
            (Strings{"quick", "\xc3\xa4pfel", "kuchen", "cost", "100g", "gold"}));
  // Three bytes before lowercasing, four after: dropped.
  EXPECT_TRUE(content_terms("\xc4\xb0s").empty());
  // Greek final sigma.
  EXPECT_EQ(content_terms("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), Strings{"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"});
  // DIFFERENT gives neither a term of its own nor a second "differ".
  EXPECT_EQ(content_terms("those which differ, DIFFERENT ones"), (Strings{"differ", "ones"}));
  // The check takes its word as spelled: it does not lowercase first, so case alone changes the
  // answer.
  EXPECT_FALSE(is_non_comparative_term("greater"));
  EXPECT_TRUE(is_non_comparative_term("Greater"));
}

TEST(TextHelpersTest, MailAddressTexts) {
  const std::vector<MailAddressItem> items = {
      {std::string(), std::string("a@x")},  {std::string("Ann"), std::string()}, {std::string(), std::nullopt},
      {std::nullopt, std::nullopt},         {std::string("Bo"), std::string("b@x")}, {std::nullopt, std::string("c@x")},
  };
  // Six items give four texts. An empty name counts as none, while an empty address after a name
  // still prints as "Ann <>"; the third and fourth items have neither and are skipped.
  EXPECT_EQ(mail_address_texts(items), (Strings{"a@x", "Ann <>", "Bo <b@x>", "c@x"}));
}

TEST(TextHelpersTest, FrontMatterLines) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // Only the first colon splits. The value loses its trailing space but keeps the one after the
  // colon.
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

  // A bracketed value wins over the lines after it.
  EXPECT_EQ(split_list_value("[a, 'b', c, ]", {"ignored"}), (Strings{"a", "b", "c"}));
  EXPECT_EQ(split_list_value("[x", {}), Strings{"[x"});
  // The item "- ''" gives nothing, since b follows a directly; the last two lines together give
  // one empty string.
  EXPECT_EQ(split_list_value("", {"- a", "- ''", "b", "", "''"}), (Strings{"a", "b", ""}));
  EXPECT_EQ(flow_list_items(" \"q\" ,, r "), (Strings{"q", "r"}));
  EXPECT_EQ(unquote_value(" 'x' "), "x");
  // A lone quote cannot both open and close.
  EXPECT_EQ(unquote_value("'"), "'");
  EXPECT_EQ(unquote_value("'x\""), "'x\"");
}

TEST(TextHelpersTest, UniqueTagsStopAtTenThousand) {
  Strings tags;
  std::unordered_set<std::string> seen;
  add_unique_tag(tags, seen, "Tag");
  add_unique_tag(tags, seen, "tag");
  add_unique_tag(tags, seen, "tag");
  add_unique_tag(tags, seen, "");
  EXPECT_EQ(tags, (Strings{"Tag", "tag"}));
  for (int i = 0; i < 10000; ++i) add_unique_tag(tags, seen, "t" + std::to_string(i));
  EXPECT_EQ(tags.size(), kMaxTagsPerNote);
  // Two tags were there already, so 9998 more fit: t0 to t9997.
  EXPECT_EQ(tags.back(), "t9997");
}

TEST(TextHelpersTest, IgnorePatterns) {
  EXPECT_EQ(normalize_ignore_patterns({"  \\Templates\\Daily\\  ", "///", "A\xcc\x8a/"}),
            (Strings{"templates/daily", "\xc3\xa5"}));
}

}  // namespace
}  // namespace tq::engine
