// The model runtime's splitting and embedding of connector pieces, offered
// to the store's connector commit as its SourceChunkEmbedding hook: pieces
// longer than the embedder's document token budget are split before they are
// embedded and stored. Owns nothing; converts between the store's and the
// model runtime's piece records.
#pragma once

#include "engine/sources/source_types.h"

namespace tq::runtime_bridge {

// Splits and embeds through the model runtime when the store's embedder is
// the bridge's ModelEmbedderHandle; any other handle is refused with an
// Embedding error, since its token budget cannot be known here.
engine::SourceChunkEmbedding source_chunk_embedding();

}  // namespace tq::runtime_bridge
