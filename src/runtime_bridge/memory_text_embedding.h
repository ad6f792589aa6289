// The model runtime's cutting and embedding of a memory's text, fed by any
// store embedder handle: the same line groups, token-budget cuts and vector
// checks as every other memory text (models/embed_pipeline), given back as
// the store's pieces. Every handle's `embed_memory_text` ends here. Owns
// nothing.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "engine/embedder_handle.h"
#include "models/embed_worker.h"

namespace tq::runtime_bridge {

EngineResult<engine::EmbeddedPieces> cut_and_embed_memory_text(const engine::EmbedderHandle& embedder,
                                                                       std::string_view text);
// The same pieces, their vectors and the query vector of `query` from one
// call of `embed_pieces_with_query` (the model's pass that carries both).
EngineResult<engine::EmbeddedPiecesAndQuery> cut_and_embed_memory_text_with_query(
    const engine::EmbedderHandle& embedder, std::string_view text, std::string_view query,
    const std::function<Result<models::Vectors, EngineError>(const std::vector<std::string_view>&, std::string_view)>&
        embed_pieces_with_query);

}  // namespace tq::runtime_bridge
