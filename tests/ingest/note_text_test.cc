/*
 * Checks how the text of notes and canvas files is cleaned before use. One pass removes Dataview
 * blocks, comments and templates and rewrites wiki links, while code is left as it stands. Further
 * tests cover the inline tags, the tag line with its unaccented forms, and the two functions that
 * recognise where a code fence opens and closes. Canvas cards go through the same link and block
 * rules and are then joined into one text.
 */
#include "notes/note_text.h"

#include <gtest/gtest.h>

#include "base/unicode_case.h"
#include "notes/canvas_text.h"

namespace tq::notes {
namespace {

// Shared by the table tests; the name is printed when a row fails.
struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view expected;
};

// A fence closes on a line with the same mark, at least as long and indented by at most three
// spaces. Where a row's fence stays open, the [[x]] behind the false close keeps its brackets.
TEST(NoteTextTest, StripDataviewBlocks) {
  // A comment or template that spans lines leaves its line feeds behind: three lines in, two line
  // feeds out. An alias comes first with the target in brackets, but the target is left out when
  // it equals the alias or is only a block id. Marks without a partner stay as they are.
  const Case cases[] = {
      {"plain text unchanged", "a\r\nb # c", "a\r\nb # c"},
      {"dataview block removed", "x\n```dataview\nLIST\n```\ny\n", "x\ny\n"},
      {"dataviewjs tilde block removed", "~~~ DataviewJS\ncode\n~~~\nz", "z"},
      {"four backticks need four", "````dataview\n```\nstill\n````\nafter", "after"},
      {"fence with backtick in info is no fence", "``` a`b\n%% c %%", "``` a`b\n"},
      {"indented four is no close", "```\n    ```\n[[x]]\n```\n[[y]]", "```\n    ```\n[[x]]\n```\ny"},
      {"indented three closes", "```\n[[x]]\n   ```\n[[y]]", "```\n[[x]]\n   ```\ny"},
      {"comment on a line", "a %% hidden %% b", "a  b"},
      {"comment across lines", "a %% one\ntwo\nthree %% b", "a \n\n b"},
      {"template block", "<%* tR += x\nmore\n%> after", "\n\n after"},
      {"lone template mark stays", "x <% y", "x <% y"},
      {"code span keeps link", "`[[a]]` [[b]]", "`[[a]]` b"},
      {"unmatched backtick keeps rest", "` [[a]]", "` [[a]]"},
      {"alias", "[[a|b]]", "b (a)"},
      {"alias equal", "[[a|a]]", "a"},
      {"escaped pipe", "[[a\\|b]]", "b (a)"},
      {"block id alias", "[[#^id|b]]", "b"},
      {"heading chain", "[[Folder/Note#Heading#Sub]]", "Folder/Note > Heading > Sub"},
      {"block reference dropped", "[[Note#^ab12]]", "Note"},
      {"heading only", "[[#Heading]]", "Heading"},
      {"embed stays", "![[pic.png]]", "![[pic.png]]"},
      {"nested bracket stays", "[[a [b]]]", "[[a [b]]]"},
      {"open link stays", "[[open", "[[open"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_dataview_blocks(c.input), c.expected) << c.name;
}

TEST(NoteTextTest, InlineTags) {
  struct TagCase {
    std::string_view input;
    std::vector<std::string> tags;
  };
  // A tag needs a character that is not a digit, so 123 fails and 1a passes. The mark may follow a
  // space or a code span but not a letter or another mark, and a closing slash is dropped. Tags
  // that differ only in case count once, in the first spelling.
  const TagCase cases[] = {
      {"# Heading ##x #123 a#b", {}},
      {"#1a #project/alpha/ end", {"1a", "project/alpha"}},
      {"`#code` `x`#tag", {"tag"}},
      {"#Tag and #tag", {"Tag"}},
      {"```\n#inside\n```\n#outside", {"outside"}},
      {"#café\r\n#naïve", {"café", "naïve"}},
  };
  for (const TagCase& c : cases) EXPECT_EQ(extract_inline_tags(c.input), c.tags) << c.input;
}

TEST(NoteTextTest, TagLineFoldsAccents) {
  EXPECT_EQ(tag_line({}), std::nullopt);
  // Folding leaves ß alone, so there is no second form to add. Málaga does change, and its plain
  // form follows directly after it.
  EXPECT_EQ(tag_line({"straße"}), "Tags: straße");
  EXPECT_EQ(tag_line({"Málaga", "research"}), "Tags: Málaga, Malaga, research");
  EXPECT_EQ(fold_accents("ÀÉÎÕÜÝŚŽ àéîõüýśž ñ"), "AEIOUYSZ aeiouysz n");
}

TEST(NoteTextTest, NormalizeNfcComparesComposedAndCase) {
  // One side is E with a combining accent, the other a composed é: they match only because the
  // function folds case as well as composing.
  EXPECT_EQ(base::normalize_nfc("CAFE\u0301"), base::normalize_nfc("caf\u00e9"));
}

TEST(NoteTextTest, FenceRecognisers) {
  // The fields are the fence mark, its length and whether the block is Dataview. Four spaces of
  // indent, in the next check, make the line no fence.
  EXPECT_EQ(parse_fence_open("   ```js"), (FenceInfo{'`', 3, false}));
  EXPECT_EQ(parse_fence_open("    ```"), std::nullopt);
  EXPECT_EQ(parse_fence_open("~~~~ Dataview"), (FenceInfo{'~', 4, true}));
  // A closing line may be longer than the opening one but may carry no text after the marks.
  EXPECT_TRUE(closes_fence("`````", 4, '`'));
  EXPECT_FALSE(closes_fence("``` x", 3, '`'));
  EXPECT_FALSE(closes_fence("", 3, '`'));
}

TEST(CanvasTextTest, CardsInOrder) {
  // Within a card the text comes before the label. The Dataview card turns into an empty piece
  // that is still joined with blank lines, which gives four line feeds between a and b.
  const Case cases[] = {
      {"text card trimmed", R"({"nodes":[{"type":"text","text":"  Hello  "}]})", "Hello"},
      {"text before label", R"({"nodes":[{"text":"A","label":"B"}]})", "A\n\nB"},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"nodes\":[{\"text\":\"x\"}]}", "x"},
      {"wiki links rewritten", R"({"nodes":[{"text":"[[Note|x]]"}]})", "x (Note)"},
      {"dataview card leaves an empty piece", R"({"nodes":[{"text":"a"},{"text":"```dataview\nLIST\n```"},{"text":"b"}]})",
       "a\n\n\n\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(canvas_text(c.input), std::optional<std::string>(c.expected)) << c.name;
  // In turn: no JSON, no object at the top, no cards, cards without usable text, and nodes that
  // are not a list. These give no text at all, not an empty one.
  for (std::string_view none : {"not json", "[]", R"({"nodes":[]})", R"({"nodes":[{"text":5},{"type":"file","file":"a.md"}]})",
                                R"({"nodes":{}})"}) {
    EXPECT_EQ(canvas_text(none), std::nullopt) << none;
  }
}

}  // namespace
}  // namespace tq::notes
