#include "runtime_bridge/memory_text_embedding.h"

#include "models/embed_pipeline.h"

namespace tq::runtime_bridge {

EngineResult<engine::EmbeddedPieces> cut_and_embed_memory_text(const engine::EmbedderHandle& embedder,
                                                                       std::string_view text) {
  models::MemoryTextEmbedder calls;
  calls.model_id = embedder.model_id();
  calls.width = embedder.width();
  calls.max_document_tokens = embedder.max_document_tokens();
  calls.count_document_tokens = [&embedder](std::string_view piece) { return embedder.count_document_tokens(piece); };
  calls.embed_document_interactive = [&embedder](std::string_view piece) {
    return embedder.embed_document_interactive(piece);
  };
  TQ_ASSIGN_OR_RETURN(auto embedded, models::embed_memory_text(calls, text));
  engine::EmbeddedPieces out;
  out.pieces.reserve(embedded.first.size());
  for (models::MemoryPiece& piece : embedded.first) {
    out.pieces.push_back(engine::RememberPiece{std::move(piece.text), std::move(piece.heading_path), piece.flag});
  }
  out.vectors = std::move(embedded.second);
  return out;
}

}  // namespace tq::runtime_bridge
