// A query's vector from the store's embedder handle, checked before any
// search uses it: the embedder's width and finite components. Blocking (the
// model may run in a worker process); call with no store lock held.
#pragma once

#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "engine/embedder_handle.h"

namespace tq::handlers {

// An Embedding error names the embedder and the fault.
EngineResult<std::vector<float>> embed_query_checked(const engine::EmbedderHandle& embedder, std::string_view text);
// The same checks of a query vector the embedder already gave.
EngineResult<std::vector<float>> check_query_vector(const engine::EmbedderHandle& embedder,
                                                    EngineResult<std::vector<float>> vector);

}  // namespace tq::handlers
