/*
 * Presents the model runtime's embedder through the store's handle interface. Single queries,
 * documents and token counts are passed straight on with their errors. Memory texts take a longer
 * way: the cutting code receives this handle and calls back into it.
 */
#include "runtime_bridge/model_embedder_handle.h"

#include <algorithm>
#include <memory>

#include "runtime_bridge/memory_text_embedding.h"

namespace tq::runtime_bridge {

// The two sides use separate id types, so the bytes are copied across. The copy has no bounds
// check of its own; the size assertion is what keeps it from writing past the end of the result.
engine::EmbeddingModelId ModelEmbedderHandle::model_id() const {
  const auto id = embedder_.model_id();
  engine::EmbeddingModelId out{};
  static_assert(sizeof(id) == sizeof(out), "the model id is 16 bytes on both sides");
  std::copy(id.begin(), id.end(), out.begin());
  return out;
}

uint16_t ModelEmbedderHandle::width() const { return embedder_.dim(); }

uint64_t ModelEmbedderHandle::max_document_tokens() const { return embedder_.max_document_tokens(); }

EngineResult<std::vector<float>> ModelEmbedderHandle::embed_query(std::string_view text) const {
  return embedder_.embed_query(text);
}

EngineResult<std::vector<float>> ModelEmbedderHandle::embed_document(std::string_view text) const {
  return embedder_.embed_document(text);
}

EngineResult<std::vector<float>> ModelEmbedderHandle::embed_document_interactive(std::string_view text) const {
  return embedder_.embed_document_interactive(text);
}

EngineResult<std::vector<std::vector<float>>> ModelEmbedderHandle::embed_documents(
    const std::vector<std::string>& texts) const {
  return embedder_.embed_documents(texts);
}

EngineResult<uint64_t> ModelEmbedderHandle::count_document_tokens(std::string_view text) const {
  return embedder_.count_document_tokens(text);
}

// Passing the handle itself means the cutting code counts tokens and embeds pieces through this
// object's own methods, so it must stay alive for the whole call.
EngineResult<engine::EmbeddedPieces> ModelEmbedderHandle::embed_memory_text(std::string_view text) const {
  return cut_and_embed_memory_text(*this, text);
}

EngineResult<engine::EmbeddedPiecesAndQuery> ModelEmbedderHandle::embed_memory_text_and_query(
    std::string_view text, std::string_view query) const {
  return cut_and_embed_memory_text_with_query(
      *this, text, query, [this](const std::vector<std::string_view>& pieces, std::string_view query_text) {
        // Takes the pieces and the query together, so the query's vector needs no separate
        // embed_query call.
        return embedder_.embed_save_with_query(pieces, query_text);
      });
}

// The handle is shared as const, so holders can reach only its const methods, and it lives until
// the last of them lets go.
engine::SharedEmbedder share_embedder(models::Embedder embedder) {
  return std::make_shared<const ModelEmbedderHandle>(std::move(embedder));
}

}  // namespace tq::runtime_bridge
