// What every stored or searched embedding passes through: memory texts and
// connector chunks split to the embedder's token budget and embedded, query
// embeddings with a small process-wide cache of recent vectors, and the
// checks every vector must pass before anybody stores or uses it (the
// embedder's width, finite components, and for stored vectors the fp16
// range). Owns the query cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "models/text_pieces.h"
#include "models/worker_models.h"
#include "base/engine_error.h"

namespace tq::models {

// One piece of a memory's text, with the list and flag of its line group.
struct MemoryPiece {
  std::string text;
  std::vector<std::string> heading_path;
  bool flag = true;
};

// One chunk of a connected source file as it is embedded and committed.
struct SourceChunk {
  std::string text;
  std::vector<std::string> tags;
  std::vector<std::string> heading_path;
  uint8_t kind = 1;
};

// What cutting and embedding a memory's text needs of an embedder, so the
// in-process embedder and the store's own handle go through one path.
struct MemoryTextEmbedder {
  ModelId model_id{};
  uint16_t width = 0;
  uint64_t max_document_tokens = 0;
  TokenCounter count_document_tokens;
  std::function<Result<std::vector<float>, EngineError>(std::string_view)> embed_document_interactive;
  // The pieces' document vectors, then one query vector, in one pass.
  std::function<Result<Vectors, EngineError>(const std::vector<std::string_view>& pieces, std::string_view query)>
      embed_pieces_with_query;
};

// The memory's line groups, each cut to the token budget, every piece
// embedded in order and every vector checked (fp16 range included). No
// pieces for an empty text; the first error ends the call.
Result<std::pair<std::vector<MemoryPiece>, Vectors>, EngineError> embed_memory_text(const MemoryTextEmbedder& embedder,
                                                                                    std::string_view text);
// embed_memory_text, and beside the pieces the query vector of `query`
// (unchecked: its callers check it as any query's), both from one call of
// `embed_pieces_with_query`. A failure of that call fails the pieces.
struct MemoryTextWithQuery {
  std::vector<MemoryPiece> pieces;
  Vectors vectors;
  std::vector<float> query;
};
Result<MemoryTextWithQuery, EngineError> embed_memory_text_with_query(const MemoryTextEmbedder& embedder,
                                                                      std::string_view text, std::string_view query);
Result<std::pair<std::vector<MemoryPiece>, Vectors>, EngineError> embed_remember_chunks(const Embedder& embedder,
                                                                                        std::string_view text);
Result<std::pair<std::vector<SourceChunk>, Vectors>, EngineError> embed_source_chunks(
    const Embedder& embedder, const std::vector<SourceChunk>& chunks);
Result<std::vector<SourceChunk>, EngineError> split_documents_to_token_limit(const Embedder& embedder,
                                                                             const std::vector<SourceChunk>& chunks);

Result<std::vector<float>, EngineError> embed_query_validated(const Embedder& embedder, std::string_view text);
Result<std::vector<float>, EngineError> embed_query_cached(bool use_cache, const Embedder& embedder,
                                                           std::string_view text);
// The blocking task of the recall tool: gives back the embedder it was
// handed with the cached query embedding (TAVELQUORN_QUERY_EMBED_CACHE).
std::pair<Embedder, Result<std::vector<float>, EngineError>> embed_query_task(std::string text, Embedder embedder);

// The model id as "[0a, 3f, ...]".
std::string model_id_list_text(const ModelId& id);

// Whether a finite value stays finite as fp16 (round to nearest even).
bool fits_fp16(float value);

// The checks of a list of vectors for `texts` texts: their number, then per
// vector its width, finite components and (when asked) the fp16 range.
Status<EngineError> check_embedding_vectors(const ModelId& model_id, uint16_t width, const Vectors& vectors,
                                            size_t texts, bool fp16_check);

// Tests: empty the query cache.
void clear_query_cache_for_testing();

}  // namespace tq::models
