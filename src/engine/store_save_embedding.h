// A memory's text cut and embedded for saving with the store's own embedder
// handle, where the store itself must embed (the launch tool's project
// memory, the undo of a forget) and where a handler saves through the store.
// Owns nothing.
#pragma once

#include <string_view>

#include "engine/embedder_handle.h"

namespace tq::engine {

// No pieces for an empty text. The first error ends the call; nothing
// partial is given.
inline EngineResult<EmbeddedPieces> embed_remember_chunks(const EmbedderHandle& embedder, std::string_view text) {
  return embedder.embed_memory_text(text);
}

}  // namespace tq::engine
