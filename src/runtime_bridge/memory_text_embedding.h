// The model runtime's cutting and embedding of a memory's text, fed by any
// store embedder handle: the same line groups, token-budget cuts and vector
// checks as every other memory text (models/embed_pipeline), given back as
// the store's pieces. Every handle's `embed_memory_text` ends here. Owns
// nothing.
#pragma once

#include <string_view>

#include "engine/embedder_handle.h"

namespace tq::runtime_bridge {

EngineResult<engine::EmbeddedPieces> cut_and_embed_memory_text(const engine::EmbedderHandle& embedder,
                                                                       std::string_view text);

}  // namespace tq::runtime_bridge
