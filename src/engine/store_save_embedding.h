// A memory's text cut and embedded for saving with the store's own embedder
// handle: the same cutting, embedding and vector checks as every other
// memory text (models/embed_pipeline), fed by the handle and given back as
// the store's pieces. Used where the store itself must embed (the launch
// tool's project memory, the undo of a forget). Owns nothing.
#pragma once

#include <string_view>
#include <vector>

#include "engine/embedder_handle.h"
#include "engine/memory_types.h"

namespace tq::engine {

struct EmbeddedPieces {
  std::vector<RememberPiece> pieces;
  std::vector<std::vector<float>> vectors;  // one per piece
};

// No pieces for an empty text. The first error ends the call; nothing
// partial is given.
EngineResult<EmbeddedPieces> embed_remember_chunks(const EmbedderHandle& embedder, std::string_view text);

}  // namespace tq::engine
