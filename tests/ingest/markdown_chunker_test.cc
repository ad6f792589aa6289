/*
 * Checks how Markdown is cut into pieces that carry their text, the headings open above them and a
 * kind. Headings, tables and size decide where a piece ends, while short neighbours under the same
 * headings are joined. The flag of chunk_markdown switches heading recognition on or off.
 * chunk_vault_note first cleans up the marks of a vault note and puts its front matter and tags
 * into a piece of their own; for plain text it gives the same pieces as chunk_markdown.
 */
#include "ingest/markdown_chunker.h"

#include <gtest/gtest.h>

#include "ingest/vault_note_chunker.h"

namespace tq::ingest {
namespace {

using Path = std::vector<std::string>;

ChunkPiece piece(std::string text, Path path, PieceKind kind = PieceKind::Text) {
  return ChunkPiece{std::move(text), std::move(path), kind};
}

std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

TEST(MarkdownChunkerTest, SectionsCarryTheirHeadingPath) {
  EXPECT_EQ(chunk_markdown("# A\npara one\n\n## B\npara two\n", true),
            (std::vector<ChunkPiece>{piece("A\n\npara one", {"A"}), piece("B\n\npara two", {"A", "B"})}));
}

TEST(MarkdownChunkerTest, SmallParagraphsMergeWithinTheSameHeadings) {
  EXPECT_EQ(chunk_markdown("# H\none\n\ntwo\n", true), (std::vector<ChunkPiece>{piece("H\n\none\n\ntwo", {"H"})}));
  // Forty words, 149 bytes: long enough to stand alone beside a short paragraph.
  const std::string long_para = words(40);
  EXPECT_EQ(chunk_markdown("first\n\n" + long_para, true).size(), 2u);
  // A single unbroken word, so a count of words would not keep the two apart. Joined with a blank
  // line they would come to 5995 + 2 + 5 = 6002 bytes.
  const std::string big(5995, 'x');
  EXPECT_EQ(chunk_markdown(big + "\n\nsmall", true).size(), 2u);
}

TEST(MarkdownChunkerTest, HeadingsWithoutTextAndHeadingRules) {
  // A heading followed at once by a deeper one has no text to join, so it becomes a piece of kind
  // Heading and its words are not lost.
  EXPECT_EQ(chunk_markdown("# A\n## B\ntext", true),
            (std::vector<ChunkPiece>{piece("A", {"A"}, PieceKind::Heading), piece("B\n\ntext", {"A", "B"})}));
  // A tab, a letter, and seven number signs do not open headings.
  EXPECT_EQ(chunk_markdown("#\tx\n#y\n####### z", true), (std::vector<ChunkPiece>{piece("#\tx\n#y\n####### z", {})}));
  // Closing number signs go only when a space comes before them, which is why "C#" keeps its sign.
  EXPECT_EQ(chunk_markdown("# Title ##\nbody", true)[0].heading_path, Path{"Title"});
  EXPECT_EQ(chunk_markdown("# C#\nbody", true)[0].heading_path, Path{"C#"});
  // Only number signs remain, so the title is empty. It still takes its place in the path, but no
  // title line is put before the text.
  const std::vector<ChunkPiece> only_marks = chunk_markdown("# ###\nbody", true);
  EXPECT_EQ(only_marks, (std::vector<ChunkPiece>{piece("body", {""})}));
  // A new heading closes those of its own level and deeper: B at level 2 ends C at level 3, and D
  // at level 1 ends both A and B. Going from level 1 straight to 3 adds no empty entry to the
  // path.
  const std::vector<ChunkPiece> levels = chunk_markdown("# A\n### C\nx\n## B\ny\n# D\nz", true);
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[0], piece("A", {"A"}, PieceKind::Heading));
  EXPECT_EQ(levels[1].heading_path, (Path{"A", "C"}));
  EXPECT_EQ(levels[2].heading_path, (Path{"A", "B"}));
  EXPECT_EQ(levels[3].heading_path, (Path{"D"}));
}

TEST(MarkdownChunkerTest, FencesKeepTheirLines) {
  // Neither the blank line nor the # line inside the fence splits it. Below, three backticks do
  // not close a fence of four, and tildes do not close one of backticks, so that fence runs to the
  // end.
  EXPECT_EQ(chunk_markdown("```\na\n\n# not heading\n```\nafter", true),
            (std::vector<ChunkPiece>{piece("```\na\n\n# not heading\n```\nafter", {})}));
  EXPECT_EQ(chunk_markdown("````\n```\nstill\n````\n\nnext", true),
            (std::vector<ChunkPiece>{piece("````\n```\nstill\n````\n\nnext", {})}));
  EXPECT_EQ(chunk_markdown("```\n~~~\n\nx", true), (std::vector<ChunkPiece>{piece("```\n~~~\n\nx", {})}));
}

TEST(MarkdownChunkerTest, TablesAndEscapedHeadings) {
  // The last line has no closing pipe, so it ends the table and becomes ordinary text under the
  // same heading.
  EXPECT_EQ(chunk_markdown("# T\n| a | b |\n|---|---|\n| 1 | 2 |\n| not a row\n", true),
            (std::vector<ChunkPiece>{piece("T\n\n| a | b |\n|---|---|\n| 1 | 2 |", {"T"}, PieceKind::Table),
                                     piece("| not a row", {"T"})}));
  // The backslash and the indent go outside a fence, while the same escape inside the fence stays.
  EXPECT_EQ(chunk_markdown("  \\# shown\n```\n\\# kept\n```", true),
            (std::vector<ChunkPiece>{piece("# shown\n```\n\\# kept\n```", {})}));
  EXPECT_EQ(chunk_markdown("# plain\ntext", false), (std::vector<ChunkPiece>{piece("# plain\ntext", {})}));
  EXPECT_EQ(chunk_markdown("a\rb", false), (std::vector<ChunkPiece>{piece("a\nb", {})}));
}

TEST(VaultNoteChunkerTest, FrontMatterAndTagLineComeFirst) {
  // The inline tag is copied into the first piece and also stays in the text. That piece has no
  // heading path even when the note opens with a heading.
  EXPECT_EQ(chunk_vault_note("# H\ntext #idea"), (std::vector<ChunkPiece>{piece("Tags: idea", {}), piece("H\n\ntext #idea", {"H"})}));
  EXPECT_EQ(chunk_vault_note("---\ntitle: T\ntags: [a, b]\n---\n"),
            (std::vector<ChunkPiece>{piece("Title: T\nTags: a, b", {})}));
  // The removed comment leaves the spaces on both sides of it, hence two in a row. The two lone
  // carriage returns count as a paragraph break.
  EXPECT_EQ(chunk_vault_note("---\ntitle: T\n---\nbody %% hidden %% [[Link|shown]]\r\rnext"),
            (std::vector<ChunkPiece>{piece("Title: T", {}), piece("body  shown (Link)\n\nnext", {})}));
  EXPECT_EQ(chunk_vault_note("plain"), chunk_markdown("plain", true));
}

}  // namespace
}  // namespace tq::ingest
