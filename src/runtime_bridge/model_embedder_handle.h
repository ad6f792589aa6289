// The model runtime's embedder seen as the store's EmbedderHandle: the one
// place where the store and the model runtime meet, so the store itself never
// links the model libraries. Owns a copy of the Embedder (copies share the
// loaded model or the workers) and nothing else.
#pragma once

#include "engine/embedder_handle.h"
#include "models/worker_models.h"

namespace tq::runtime_bridge {

class ModelEmbedderHandle final : public engine::EmbedderHandle {
 public:
  explicit ModelEmbedderHandle(models::Embedder embedder) : embedder_(std::move(embedder)) {}

  engine::EmbeddingModelId model_id() const override;
  uint16_t width() const override;
  uint64_t max_document_tokens() const override;

  EngineResult<std::vector<float>> embed_query(std::string_view text) const override;
  EngineResult<std::vector<float>> embed_document(std::string_view text) const override;
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view text) const override;
  EngineResult<std::vector<std::vector<float>>> embed_documents(const std::vector<std::string>& texts) const override;
  EngineResult<uint64_t> count_document_tokens(std::string_view text) const override;
  EngineResult<engine::EmbeddedPieces> embed_memory_text(std::string_view text) const override;
  // Both in one decode when the model runs in this process.
  EngineResult<engine::EmbeddedPiecesAndQuery> embed_memory_text_and_query(std::string_view text,
                                                                           std::string_view query) const override;

  const models::Embedder& embedder() const { return embedder_; }

 private:
  models::Embedder embedder_;
};

// The shared handle a store is opened with.
engine::SharedEmbedder share_embedder(models::Embedder embedder);

}  // namespace tq::runtime_bridge
