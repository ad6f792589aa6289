#include "handlers/recall/query_embedding.h"

#include "models/embed_pipeline.h"

namespace tq::handlers {

EngineResult<std::vector<float>> embed_query_checked(const engine::EmbedderHandle& embedder, std::string_view text) {
  auto vector = embedder.embed_query(text);
  if (!vector.ok()) return make_err(std::move(vector).error());
  models::Vectors one;
  one.push_back(std::move(vector).value());
  auto checked = models::check_embedding_vectors(embedder.model_id(), embedder.width(), one, 1, false);
  if (!checked.ok()) return make_err(std::move(checked).error());
  return std::move(one.front());
}

}  // namespace tq::handlers
