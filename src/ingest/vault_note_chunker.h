// A vault note cut into pieces: its front matter as header lines ("Title:",
// "Tags:", one line per other key) first, then its inline tags as one tag
// line, then the cleaned body's Markdown pieces. Pure function; never fails.
#pragma once

#include <string_view>
#include <vector>

#include "ingest/markdown_chunker.h"

namespace tq::ingest {

std::vector<ChunkPiece> chunk_vault_note(std::string_view text);

}  // namespace tq::ingest
