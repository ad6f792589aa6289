/*
 * Returns a stateless lambda that checks the handle's type, copies the store's pieces into model
 * records, has them split and embedded, then moves the results back beside their vectors. A
 * foreign handle or a failed embedding ends it early with an error and no partial result.
 */
#include "runtime_bridge/source_chunk_embedding.h"

#include <utility>

#include "engine/record_sections.h"
#include "models/embed_pipeline.h"
#include "runtime_bridge/model_embedder_handle.h"

namespace tq::runtime_bridge {

namespace {

// The store calls a piece's block type what the model runtime carries as
// its kind; neither side reads it while splitting.
models::SourceChunk to_model_chunk(const engine::SourceChunk& chunk) {
  return models::SourceChunk{chunk.text, chunk.tags, chunk.heading_path, chunk.block_type};
}

engine::SourceChunk to_store_chunk(models::SourceChunk&& chunk) {
  engine::SourceChunk out;
  out.text = std::move(chunk.text);
  out.tags = std::move(chunk.tags);
  out.heading_path = std::move(chunk.heading_path);
  out.block_type = chunk.kind;
  return out;
}

}  // namespace

engine::SourceChunkEmbedding source_chunk_embedding() {
  return [](const engine::EmbedderHandle& handle, const std::vector<engine::SourceChunk>& chunks)
             -> EngineResult<std::pair<std::vector<engine::SourceChunk>, std::vector<std::vector<float>>>> {
    // The pointer form of the cast gives null for a foreign handle, where a reference cast would
    // throw.
    const auto* model = dynamic_cast<const ModelEmbedderHandle*>(&handle);
    if (model == nullptr)
      return make_err(EngineError(EngineError::Kind::Embedding,
                                  "connector pieces can only be split to the token budget of the model runtime's "
                                  "embedder, and this store was opened with another one"));
    std::vector<models::SourceChunk> given;
    given.reserve(chunks.size());
    for (const engine::SourceChunk& chunk : chunks) given.push_back(to_model_chunk(chunk));
    // One long piece can come back as several, so the output need not line up with `chunks`; the
    // pieces are returned with their vectors for that reason.
    auto embedded = models::embed_source_chunks(model->embedder(), given);
    if (!embedded.ok()) return make_err(std::move(embedded).error());
    // These are references into `embedded`, so the moves below empty it in place.
    auto& [pieces, vectors] = *embedded;
    std::vector<engine::SourceChunk> stored;
    stored.reserve(pieces.size());
    for (models::SourceChunk& piece : pieces) stored.push_back(to_store_chunk(std::move(piece)));
    return std::make_pair(std::move(stored), std::move(vectors));
  };
}

}  // namespace tq::runtime_bridge
