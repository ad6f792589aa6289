// The two block flushes of the Markdown chunker: buffered prose lines and
// buffered table rows become chunks under the current heading path, the
// pending heading prefix going in front of the first block after a heading.
// Pure functions over the chunker's own buffers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/text_pieces.h"

namespace tq::sources {

// One chunk of the Markdown chunker; its kind is Text (1) for prose and
// Table (2) for tables.
using MarkdownChunk = models::ChunkPiece;

// Joins the lines with line feeds and trims them; nothing when that is
// empty (the prefix stays pending). Otherwise prefix (taken), a blank line
// and the text, cut into pieces of at most 6000 bytes, each one chunk.
void flush_prose_lines(std::vector<MarkdownChunk>& chunks, std::vector<std::string>& lines,
                       const std::vector<std::string>& heading_path, std::optional<std::string>& pending_prefix);
// The same for table rows: the rows exactly as written, never trimmed.
void flush_table_rows(std::vector<MarkdownChunk>& chunks, std::vector<std::string>& rows,
                      const std::vector<std::string>& heading_path, std::optional<std::string>& pending_prefix);

}  // namespace tq::sources
