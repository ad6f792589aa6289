// The helpers other subsystems use: the chunker's block flushes, the error
// word filter, mbox un-quoting and attachment names.
#include <gtest/gtest.h>

#include <vector>

#include "sources/chunk_flush.h"
#include "sources/error_words.h"
#include "sources/mail_parts.h"

namespace tq::sources {
namespace {

// Feeds literal inputs to four independent groups of helpers and compares the whole result. The
// two flush functions work through in-out arguments: chunks collect in one vector, the line buffer
// is emptied, and the optional heading prefix goes into the first chunk that has real text. The
// word filter, the mbox un-quoting and the attachment lookup share no state with them or with each
// other.
TEST(ChunkFlushTest, BlankProseKeepsThePrefixPending) {
  std::vector<MarkdownChunk> chunks;
  std::vector<std::string> lines = {"  ", ""};
  std::optional<std::string> prefix = "## Intro";
  flush_prose_lines(chunks, lines, {"Doc"}, prefix);
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(prefix, "## Intro");
  // The buffer and the still pending prefix are reused here, as a caller does between blocks.
  // Outer blanks go, so " first" and "second  " become "first\nsecond", after the prefix and an
  // empty line.
  lines = {" first", "second  "};
  flush_prose_lines(chunks, lines, {"Doc", "Intro"}, prefix);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "## Intro\n\nfirst\nsecond");
  EXPECT_EQ(chunks[0].heading_path, (std::vector<std::string>{"Doc", "Intro"}));
  EXPECT_EQ(chunks[0].kind, models::PieceKind::Text);
  EXPECT_FALSE(prefix);
}

TEST(ChunkFlushTest, LongProseSplitsAtTheByteLimit) {
  std::vector<MarkdownChunk> chunks;
  // Each word is 5 bytes, so the loop stops at exactly 7000 bytes: over the 6000-byte limit once,
  // hence two chunks.
  std::string words;
  while (words.size() < 7000) words += "word ";
  std::vector<std::string> lines = {words};
  std::optional<std::string> prefix;
  flush_prose_lines(chunks, lines, {"H"}, prefix);
  ASSERT_EQ(chunks.size(), 2u);
  for (const auto& c : chunks) {
    EXPECT_LE(c.text.size(), 6000u);
    EXPECT_EQ(c.heading_path, std::vector<std::string>{"H"});
    EXPECT_EQ(c.kind, models::PieceKind::Text);
  }
}

TEST(ChunkFlushTest, TableRowsStayAsWritten) {
  std::vector<MarkdownChunk> chunks;
  // The two blanks after the last row must survive, where a prose flush would trim them.
  std::vector<std::string> rows = {"| a | b |", "|---|---|", "| 1 | 2 |  "};
  std::optional<std::string> prefix = "# T";
  flush_table_rows(chunks, rows, {}, prefix);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "# T\n\n| a | b |\n|---|---|\n| 1 | 2 |  ");
  EXPECT_EQ(chunks[0].kind, models::PieceKind::Table);
}

TEST(ErrorWordsTest, PathLikeWordsLeave) {
  for (const char* no : {"C:\\data\\x.txt", "/var/log/y", "https://example.org/a", "a/b"}) {
    EXPECT_FALSE(keep_error_word(no)) << no;
  }
  // A slash alone does not make a path: "a/b" goes, but the system's "Input/output" wording stays
  // in any case and with punctuation attached.
  for (const char* yes : {"(Input/Output", "input/output:", "INPUT/OUTPUT", "timed", "out", ""}) {
    EXPECT_TRUE(keep_error_word(yes)) << yes;
  }
}

TEST(MailPartsTest, UnquoteMboxMessage) {
  // Only one ">" is taken off, so ">>From" becomes ">From" and quoting of a quoted line is not
  // lost.
  EXPECT_EQ(unquote_mbox_message("From a@b Mon Jan  1 10:00:00 2024\nSubject: x\n\n>From here\n>>From there\nFrom x\n"),
            "Subject: x\n\nFrom here\n>From there\nFrom x\n");
  // A first line without a time of day stays.
  EXPECT_EQ(unquote_mbox_message("From here on\nbody"), "From here on\nbody");
  // Neither line is a quoted separator: "Fromage" has no blank after "From", and "> From" has one
  // before it.
  EXPECT_EQ(unquote_mbox_message(">Fromage\n> From x"), ">Fromage\n> From x");
}

TEST(MailPartsTest, AttachmentFileName) {
  g_mime_init();
  GMimePart* both = g_mime_part_new_with_type("application", "pdf");
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(both), "name", "type-name.pdf");
  // Both names are set to different values so that the result shows which wins: the disposition's
  // filename goes before the content type's name.
  g_mime_object_set_content_disposition_parameter(GMIME_OBJECT(both), "filename", "disp-name.pdf");
  EXPECT_EQ(attachment_file_name(GMIME_OBJECT(both)), "disp-name.pdf");
  GMimePart* type_only = g_mime_part_new_with_type("application", "pdf");
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(type_only), "name", "type-name.pdf");
  EXPECT_EQ(attachment_file_name(GMIME_OBJECT(type_only)), "type-name.pdf");
  GMimePart* none = g_mime_part_new_with_type("application", "pdf");
  EXPECT_EQ(attachment_file_name(GMIME_OBJECT(none)), std::nullopt);
  g_object_unref(both);
  g_object_unref(type_only);
  g_object_unref(none);
}

}  // namespace
}  // namespace tq::sources
