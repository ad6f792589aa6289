// Markdown (and plain text) cut into pieces: one section per paragraph under
// the heading path it sits under, tables as pieces of their own, fenced code
// kept with the paragraph around it, and paragraphs of at most 39 words
// merged into the piece before them when both sit under the same headings
// and the result stays within 6000 bytes. With Markdown mode off (".txt"
// files) "#" lines are ordinary text. Pure function; never fails.
#pragma once

#include <string_view>
#include <vector>

#include "models/text_pieces.h"

namespace tq::ingest {

using models::ChunkPiece;
using models::PieceKind;

inline constexpr size_t kHeadingLabelMaxBytes = 512;

std::vector<ChunkPiece> chunk_markdown(std::string_view text, bool markdown);

}  // namespace tq::ingest
