// The generic line and word chunkers and the text helpers around
// extraction: file decoding, lone carriage returns, heading marks.
#include <gtest/gtest.h>

#include "models/text_pieces.h"

namespace tq::models {
namespace {

// Checks the generic chunkers and the text helpers against literal expected output. Chunker pieces
// pass through this function, which keeps only their texts but first checks that each is plain
// text without a heading path, so comparing texts covers those fields too. The helper tests
// compare whole returned strings, with the decoding cases in a table.
std::vector<std::string> texts_of(const std::vector<ChunkPiece>& pieces) {
  std::vector<std::string> out;
  for (const ChunkPiece& p : pieces) {
    EXPECT_EQ(p.kind, PieceKind::Text);
    EXPECT_TRUE(p.heading_path.empty());
    out.push_back(p.text);
  }
  return out;
}

TEST(Chunkers, LinesAndWords) {
  EXPECT_TRUE(code_line_groups("").empty());
  EXPECT_TRUE(code_line_groups(" \n\t\r\n\n").empty());
  EXPECT_TRUE(word_groups("").empty());
  EXPECT_TRUE(word_groups(" \t\n\xe3\x80\x80").empty());

  EXPECT_EQ(texts_of(code_line_groups("fn a() {\r\n  b();\n}\n")), (std::vector<std::string>{"fn a() {\n  b();\n}"}));
  // The literal is split because "f" is a hex digit and would otherwise be read as part of the
  // \xa0 escape.
  EXPECT_EQ(texts_of(word_groups("one\ttwo\n\nthree\xc2\xa0" "four")), (std::vector<std::string>{"one two three four"}));

  std::string lines, words;
  // One more than a group holds, so the last line and the last word each end up alone in a second
  // piece.
  for (int i = 0; i < 201; ++i) {
    lines += "line" + std::to_string(i) + "\n";
    words += "w" + std::to_string(i) + " ";
  }
  auto line_pieces = texts_of(code_line_groups(lines));
  ASSERT_EQ(line_pieces.size(), 2u);
  EXPECT_EQ(line_pieces[1], "line200");
  auto word_pieces = texts_of(word_groups(words));
  ASSERT_EQ(word_pieces.size(), 2u);
  EXPECT_EQ(word_pieces[1], "w200");

  // A long line is cut to the piece limit inside its group.
  auto long_words = texts_of(word_groups(std::string(100, 'x') + " " + std::string(7000, 'y')));
  ASSERT_EQ(long_words.size(), 2u);
  // 100 + 1 + 5899 makes the 6000-byte limit; the blank at byte 100 is too early to cut at.
  EXPECT_EQ(long_words[0], std::string(100, 'x') + " " + std::string(5899, 'y'));
}

TEST(TextHelpers, NormalizeLoneCr) {
  EXPECT_EQ(normalize_lone_cr("a\r\nb"), "a\r\nb");
  EXPECT_EQ(normalize_lone_cr("a\rb\r"), "a\nb\n");
  EXPECT_EQ(normalize_lone_cr("\r\r\n"), "\n\r\n");
}

TEST(TextHelpers, DecodeTextFile) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string fffd = "\xef\xbf\xbd";
  // Inputs with NUL bytes state their length, since a string built from a bare literal ends at the
  // first NUL. The pair D83D DE00 decodes to U+1F600, while D800 before "a" has no partner and
  // becomes one replacement mark.
  const std::vector<Case> cases = {
      {"plain UTF-8", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"UTF-8 mark dropped", "\xef\xbb\xbfhi", "hi"},
      {"invalid UTF-8 replaced", std::string("a\xff") + "b\xe2\x82", "a" + fffd + "b" + fffd},
      {"UTF-16 LE with odd last byte", std::string("\xff\xfe" "h\0i\0", 6) + "x", "hi" + fffd},
      {"UTF-16 BE", std::string("\xfe\xff\0h\0i", 6), "hi"},
      {"UTF-16 LE surrogate pair and a lone one",
       std::string("\xff\xfe\x3d\xd8\x00\xde\x00\xd8" "a\0", 10), "\xf0\x9f\x98\x80" + fffd + "a"},
      {"NUL removed", std::string("a\0b", 3), "ab"},
      {"UTF-16 NUL removed", std::string("\xff\xfe" "a\0\0\0b\0", 8), "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text_file(c.bytes), c.text) << c.name;
}

TEST(TextHelpers, EscapeHeadingMarks) {
  // A "#" is escaped only as the first non-blank character of its line, even with no blank after
  // it, as in "#x".
  EXPECT_EQ(escape_heading_marks("  # Title\nplain # not\n#x\r\n"), "  \\# Title\nplain # not\n\\#x\r\n");
  EXPECT_EQ(escape_heading_marks(""), "");
}

}  // namespace
}  // namespace tq::models
