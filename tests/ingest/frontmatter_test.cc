/*
 * Runs small note texts through parse_frontmatter and compares the title, aliases, tags,
 * properties and body that come out. The value helpers are then called directly, since some of
 * their rules, such as decoding escapes, do not show in the parsed fields. The last test takes a
 * whole note through note_tags, where front matter tags and inline tags meet. The tests share no
 * state, so they can run in any order.
 */
#include "notes/frontmatter.h"

#include <gtest/gtest.h>

#include "notes/frontmatter_values.h"
#include "notes/note_tags.h"

namespace tq::notes {
namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// A missing block is recorded as a failure and an empty Frontmatter is returned, so the caller's
// comparisons still run. ASSERT_TRUE would not compile here, because it needs a function returning
// void.
Frontmatter front(std::string_view text) {
  const ParsedNote note = parse_frontmatter(text);
  EXPECT_TRUE(note.frontmatter.has_value()) << text;
  return note.frontmatter.value_or(Frontmatter{});
}

TEST(FrontmatterTest, BlockBoundaries) {
  struct Case {
    std::string_view text;
    bool has_block;
    std::string_view body;
  };
  // The opening fence has to start the text, after at most a byte order mark, though spaces may
  // follow it. Without a closing "---" or "..." there is no block and the body is the entire text,
  // fence included.
  const Case cases[] = {
      {"--- \ntitle: A\n---\nbody", true, "body"},
      {" ---\ntitle: A\n---\nbody", false, " ---\ntitle: A\n---\nbody"},
      {"\xEF\xBB\xBF---\ntitle: A\n...\nbody", true, "body"},
      {"---\n", false, "---\n"},
      {"---\ntitle: A\nno close", false, "---\ntitle: A\nno close"},
      {"---\r\ntitle: A\r\n---\r\nbody", true, "body"},
      {"---\ntitle: A\n---", true, ""},
  };
  for (const Case& c : cases) {
    const ParsedNote note = parse_frontmatter(c.text);
    EXPECT_EQ(note.frontmatter.has_value(), c.has_block) << c.text;
    EXPECT_EQ(note.body, c.body) << c.text;
  }
  // The title must not keep the carriage return of its line.
  EXPECT_EQ(front("---\r\ntitle: A\r\n---\r\n").title, "A");
}

TEST(FrontmatterTest, TitleAliasesTagsAndProperties) {
  // Keys match in any case and the first title wins. '#x' loses its quotes and then its hash,
  // which makes the later "x" a duplicate.
  const Frontmatter fm = front(
      "---\n"
      "Title: First\n"
      "title: Second\n"
      "aliases: [A One, 'B']\n"
      "tags:\n"
      "  - '#x'\n"
      "  - y\n"
      "  - x\n"
      "Author: Ann\n"
      "api_token: abc\n"
      "client-secret:\n"
      "  nested: 1\n"
      "Password: p\n"
      "publish: true\n"
      "cssclasses: wide\n"
      "position: 3\n"
      "positions: 4\n"
      "published: yes\n"
      "---\nbody");
  EXPECT_EQ(fm.title, "First");
  EXPECT_EQ(fm.aliases, (std::vector<std::string>{"A One", "B"}));
  EXPECT_EQ(fm.tags, (std::vector<std::string>{"x", "y"}));
  // The line nested under client-secret goes with its parent. "position" is dropped as a whole
  // word, so "positions" stays, and "Author" keeps its capital.
  EXPECT_EQ(fm.properties, (Props{{"Author", "Ann"}, {"positions", "4"}, {"published", "yes"}}));
}

TEST(FrontmatterTest, TagFormsAgree) {
  const std::vector<std::string> want = {"a", "b"};
  EXPECT_EQ(front("---\ntags: [a, '#b']\n---\n").tags, want);
  EXPECT_EQ(front("---\ntags: a, b\n---\n").tags, want);
  EXPECT_EQ(front("---\ntags:\n- a\n- b\n---\n").tags, want);
}

TEST(FrontmatterTest, NestedKeysAndSecretsUnderThem) {
  // "more" is indented deeper than the dropped token and goes with it; "port", back at the token's
  // indent, is read as a child of server again.
  const Frontmatter fm = front(
      "---\n"
      "server:\n"
      "  host: example\n"
      "  token: abc\n"
      "    more: hidden\n"
      "  port: 80\n"
      "---\n");
  EXPECT_EQ(fm.properties, (Props{{"server.host", "example"}, {"server.port", "80"}}));
}

TEST(FrontmatterTest, FlowValuesLoseDroppedEntries) {
  EXPECT_EQ(front("---\nmeta: {token: x, name: n}\n---\n").properties, (Props{{"meta", "{name: n}"}}));
  EXPECT_EQ(front("---\nmeta: {a: 1, b: 2}\n---\n").properties, (Props{{"meta", "{a: 1, b: 2}"}}));
  // The mapping loses its one entry but stays in the list, so "{}" becomes a tag.
  EXPECT_EQ(front("---\ntags: [x, {api_key: k}]\n---\n").tags, (std::vector<std::string>{"x", "{}"}));
}

TEST(FrontmatterTest, BlockScalarsAndQuotes) {
  // Block lines are joined by one space, and the deeper indent of "two" is lost.
  EXPECT_EQ(front("---\nsummary: |\n  one\n    two\n---\n").properties, (Props{{"summary", "one two"}}));
  // Titles lose their outer quotes only: the backslash and the doubled quote stay as written,
  // unlike in decode_quoted_scalar.
  EXPECT_EQ(front("---\ntitle: \"a\\nb\"\n---\n").title, "a\\nb");
  EXPECT_EQ(front("---\ntitle: 'it''s'\n---\n").title, "it''s");
}

TEST(FrontmatterTest, HeaderLines) {
  // A block whose only key was dropped gives nullopt, not an empty string.
  EXPECT_EQ(frontmatter_header_lines(front("---\ntoken: x\n---\n")), std::nullopt);
  EXPECT_EQ(frontmatter_header_lines(front("---\ntitle: T\naliases: [a, b]\nkind: note\n---\n")),
            "Title: T\nAliases: a, b\nkind: note");
}

TEST(FrontmatterValuesTest, KeysAndLabels) {
  for (std::string_view dropped : {"api_token", "client-secret", "Password", "publish", "cssclass", "cssclasses", "position", "PRIVATE KEY"})
    EXPECT_TRUE(is_dropped_frontmatter_key(dropped)) << dropped;
  for (std::string_view kept : {"positions", "published", "author"}) EXPECT_FALSE(is_dropped_frontmatter_key(kept)) << kept;
  EXPECT_FALSE(is_plain_label(""));
  for (std::string_view bad : {"a:b", "a/b", "a#b", "a\"b"}) EXPECT_FALSE(is_plain_label(bad)) << bad;
  EXPECT_FALSE(is_plain_label("a,b"));
  EXPECT_TRUE(is_plain_label("Ñame no"));
  EXPECT_TRUE(is_plain_label("日本 語.x-y_z"));
}

TEST(FrontmatterValuesTest, Scalars) {
  EXPECT_EQ(unquote_value("'a\""), "'a\"");
  EXPECT_EQ(unquote_value("\"\""), "");
  EXPECT_EQ(decode_quoted_scalar("\"\\u00e9\""), "é");
  // "Z" is no hex digit, so the escape stays as text while the quotes still go.
  EXPECT_EQ(decode_quoted_scalar("\"\\u00eZ\""), "\\u00eZ");
  EXPECT_EQ(decode_quoted_scalar("'it''s'"), "it's");
  EXPECT_EQ(decode_quoted_scalar("\"a\\tb\\\\\""), "a\tb\\");
  EXPECT_EQ(collapse_white_space("  a \t b\n c "), "a b c");
}

TEST(FrontmatterValuesTest, FlowSanitising) {
  EXPECT_EQ(sanitize_flow_value("{token: x, plain: y}"), "{plain: y}");
  // Nullopt means that nothing was dropped, even for a well-formed flow value, as well as that the
  // text is no flow value.
  EXPECT_EQ(sanitize_flow_value("[a, {b: c}]"), std::nullopt);
  EXPECT_EQ(sanitize_flow_value("plain"), std::nullopt);
  EXPECT_EQ(sanitize_flow_value("[{secret: s}]"), "[{}]");
  EXPECT_EQ(sanitize_flow_value("{a: 1, \"api key\": 2} tail"), "{a: 1} tail");
  // 70 levels: the 64 outer ones are read, the rest dropped.
  std::string deep(70, '[');
  deep += "x";
  deep += std::string(70, ']');
  const std::optional<std::string> cut = sanitize_flow_value(deep);
  // Stops the test here if nothing was cut, since reading an empty optional on the next line is
  // undefined.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, std::string(64, '[') + std::string(64, ']'));
}

TEST(NoteTagsTest, FrontMatterThenInline) {
  // Tags are lowercased before they are compared, so the inline "#alpha" repeats "Alpha" and is
  // left out.
  EXPECT_EQ(note_tags("---\ntags: [Alpha, '#beta']\n---\nText #Gamma and #alpha\n"),
            (std::vector<std::string>{"tag:alpha", "tag:beta", "tag:gamma"}));
  EXPECT_TRUE(note_tags("no tags").empty());
}

}  // namespace
}  // namespace tq::notes
