/*
 * Turns buffered prose lines or table rows into chunks and empties the buffer. Each flush joins
 * its lines and hands the text to one shared step, which takes the pending prefix, cuts the text
 * into pieces and appends them. Chunks are only ever appended, so the order of the flush calls is
 * the order of the chunks.
 */
#include "sources/chunk_flush.h"

#include "base/text.h"

namespace tq::sources {

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

void flush_block(std::vector<MarkdownChunk>& chunks, std::string text, const std::vector<std::string>& heading_path,
                 std::optional<std::string>& pending_prefix, models::PieceKind kind) {
  std::optional<std::string> prefix = std::move(pending_prefix);
  // Moving out of an optional leaves it engaged, so this reset is what stops the prefix from being
  // used twice.
  pending_prefix.reset();
  if (prefix && !prefix->empty()) text = *prefix + "\n\n" + text;
  for (std::string& piece : models::split_text_pieces(text)) {
    chunks.push_back(MarkdownChunk{std::move(piece), heading_path, kind});
  }
}

}  // namespace

void flush_prose_lines(std::vector<MarkdownChunk>& chunks, std::vector<std::string>& lines,
                       const std::vector<std::string>& heading_path, std::optional<std::string>& pending_prefix) {
  if (lines.empty()) return;
  const std::string joined = join_lines(lines);
  const std::string_view trimmed = base::trim_unicode_space(joined);
  // The trimmed view points into the joined copy, so the buffer can be emptied first, even when it
  // held only blanks.
  lines.clear();
  if (trimmed.empty()) return;
  flush_block(chunks, std::string(trimmed), heading_path, pending_prefix, models::PieceKind::Text);
}

void flush_table_rows(std::vector<MarkdownChunk>& chunks, std::vector<std::string>& rows,
                      const std::vector<std::string>& heading_path, std::optional<std::string>& pending_prefix) {
  if (rows.empty()) return;
  std::string joined = join_lines(rows);
  rows.clear();
  flush_block(chunks, std::move(joined), heading_path, pending_prefix, models::PieceKind::Table);
}

}  // namespace tq::sources
