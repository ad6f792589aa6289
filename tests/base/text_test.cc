// Outside text shown inside messages: what is escaped and what stands, and
// the one-line previews of long texts.
#include <gtest/gtest.h>

#include "base/file_names.h"
#include "base/text.h"

namespace tq::base {
namespace {

TEST(DisplayableText, EscapesWhatCouldBreakOrDisguiseAMessage) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"/home/ana/memories", "/home/ana/memories"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe8\xa8\x98 \xf0\x9f\x93\x9a", "caf\xc3\xa9 \xe6\x97\xa5\xe8\xa8\x98 \xf0\x9f\x93\x9a"},
      {"a\nb\rc\td", "a\\u{a}b\\u{d}c\\u{9}d"},
      {std::string_view("nul\0end", 7), "nul\\u{0}end"},
      {"\x1b[2Jcleared", "\\u{1b}[2Jcleared"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x85 \xc2\x9b", "c1 \\u{85} \\u{9b}"},
      {"line\xe2\x80\xa8sep", "line\\u{2028}sep"},
      {"evil\xe2\x80\xaetxt.exe", "evil\\u{202e}txt.exe"},
      {"isolate\xe2\x81\xa6x\xe2\x81\xa9", "isolate\\u{2066}x\\u{2069}"},
      {"back\\slash", "back\\\\slash"},
      {"bad \xff\xfe utf8 \xc3", "bad \\x{ff}\\x{fe} utf8 \\x{c3}"},
      {"overlong \xc0\xaf", "overlong \\x{c0}\\x{af}"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(displayable_text(c.text), c.shown) << debug_quoted(c.text);
}

TEST(OneLinePreview, CollapsesWhiteSpaceAndCountsWhatItCut) {
  EXPECT_EQ(one_line_preview("a  \n\t b", 120), "a b");
  const std::string word(200, 'w');
  EXPECT_EQ(one_line_preview(word, 120), std::string(120, 'w') + " ... [200 chars]");
  const std::string exact(120, 'x');
  EXPECT_EQ(one_line_preview(exact, 120), exact);
  EXPECT_EQ(one_line_preview(std::string(130, ' '), 120), " ");
  // Characters, not bytes; a run of Unicode white space is one space.
  EXPECT_EQ(one_line_preview("\xC3\xA9\xC3\xA9\xE2\x80\x83\xE3\x80\x80\xC3\xA9", 3), "\xC3\xA9\xC3\xA9  ... [5 chars]");
  // Leading and trailing white space becomes one space each.
  EXPECT_EQ(one_line_preview("\n\nab\r\n", 120), " ab ");
  // The total adds the characters not walked, white space uncollapsed, to
  // those emitted: the blank skipped before the cut is not counted.
  EXPECT_EQ(one_line_preview("ab  cd  ef", 4), "ab c ... [9 chars]");
  // A malformed byte is one character.
  EXPECT_EQ(one_line_preview("\xFF\xFFx", 1), "\xFF ... [3 chars]");
}

TEST(FileNames, DeviceNamesAreJudgedOnTheStemInAnyCase) {
  for (const char* name : {"CON.txt", "nul", "Com3.log", "lpt1", "con.md", "Lpt3", "aux.tar.gz", "PRN"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  for (const char* name : {"com0", "com10", "COM10", "console", ".con", "", "lpt", "auxiliary.txt"}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

TEST(SplitOn, KeepsEmptyPartsAndViewsTheCallersText) {
  const std::string text = "a//b/";
  const std::vector<std::string_view> parts = split_on(text, '/');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(parts[2], "b");
  EXPECT_EQ(parts[3], "");
  EXPECT_EQ(parts[2].data(), text.data() + 3);
  EXPECT_EQ(split_on("", '/').size(), 1u);
}

}  // namespace
}  // namespace tq::base
