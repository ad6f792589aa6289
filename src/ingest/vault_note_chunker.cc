/*
 * Cuts a note into an ordered list of pieces by running it through successive text passes. Line
 * endings are normalized first, then front matter is split off, and the remaining body feeds both
 * the tag line and the Markdown chunker.
 */
#include "ingest/vault_note_chunker.h"

#include "notes/frontmatter.h"
#include "notes/note_text.h"
#include "notes/text_scan.h"

namespace tq::ingest {

std::vector<ChunkPiece> chunk_vault_note(std::string_view text) {
  const std::string normalized = models::normalize_lone_cr(text);
  const notes::ParsedNote note = notes::parse_frontmatter(normalized);
  std::vector<ChunkPiece> pieces;
  if (note.frontmatter) {
    if (std::optional<std::string> header = notes::frontmatter_header_lines(*note.frontmatter)) {
      for (std::string& piece : models::split_text_pieces(*header)) pieces.push_back({std::move(piece), {}, PieceKind::Text});
    }
  }
  // Stripped before the tags are extracted, so text inside these blocks yields neither tags nor
  // Markdown pieces.
  const std::string body = notes::strip_dataview_blocks(note.body);
  if (std::optional<std::string> tags = notes::tag_line(notes::extract_inline_tags(body))) {
    for (std::string& piece : models::split_text_pieces(*tags)) {
      if (!notes::is_blank(piece)) pieces.push_back({std::move(piece), {}, PieceKind::Text});
    }
  }
  for (ChunkPiece& piece : chunk_markdown(body, true)) pieces.push_back(std::move(piece));
  return pieces;
}

}  // namespace tq::ingest
