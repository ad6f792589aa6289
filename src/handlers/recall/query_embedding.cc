/*
 * Embeds a query and hands back the vector only after the model checks pass; both entry points end
 * in the same check.
 */
#include "handlers/recall/query_embedding.h"

#include "models/embed_pipeline.h"

namespace tq::handlers {

EngineResult<std::vector<float>> embed_query_checked(const engine::EmbedderHandle& embedder, std::string_view text) {
  return check_query_vector(embedder, embedder.embed_query(text));
}

EngineResult<std::vector<float>> check_query_vector(const engine::EmbedderHandle& embedder,
                                                    EngineResult<std::vector<float>> vector) {
  // An embedder error passes through as it is; the checker takes a list, so the single vector is
  // wrapped and moved out again afterwards.
  if (!vector.ok()) return make_err(std::move(vector).error());
  models::Vectors one;
  one.push_back(std::move(vector).value());
  auto checked = models::check_embedding_vectors(embedder.model_id(), embedder.width(), one, 1, false);
  if (!checked.ok()) return make_err(std::move(checked).error());
  return std::move(one.front());
}

}  // namespace tq::handlers
