/*
 * Lets the model runtime cut and embed a memory's text through a store embedder handle, then
 * reshapes the result into the store's types. The handle is wrapped as a set of calls, the runtime
 * drives those calls, and the pieces and vectors are moved out of its answer. An error from the
 * runtime is returned before any reshaping.
 */
#include "runtime_bridge/memory_text_embedding.h"

#include "models/embed_pipeline.h"

namespace tq::runtime_bridge {

namespace {

// The lambdas hold the handle by reference, so the returned calls must not outlive it; both
// callers use them up before they return. The call that embeds pieces with a query is left unset.
models::MemoryTextEmbedder calls_of(const engine::EmbedderHandle& embedder) {
  models::MemoryTextEmbedder calls;
  calls.model_id = embedder.model_id();
  calls.width = embedder.width();
  calls.max_document_tokens = embedder.max_document_tokens();
  calls.count_document_tokens = [&embedder](std::string_view piece) { return embedder.count_document_tokens(piece); };
  calls.embed_document_interactive = [&embedder](std::string_view piece) {
    return embedder.embed_document_interactive(piece);
  };
  return calls;
}

// Keeps the pieces in their order and moves the vectors over untouched, so their match by position
// is not disturbed.
engine::EmbeddedPieces store_pieces_of(std::vector<models::MemoryPiece> pieces, models::Vectors vectors) {
  engine::EmbeddedPieces out;
  out.pieces.reserve(pieces.size());
  for (models::MemoryPiece& piece : pieces) {
    out.pieces.push_back(engine::RememberPiece{std::move(piece.text), std::move(piece.heading_path), piece.flag});
  }
  out.vectors = std::move(vectors);
  return out;
}

}  // namespace

EngineResult<engine::EmbeddedPieces> cut_and_embed_memory_text(const engine::EmbedderHandle& embedder,
                                                                       std::string_view text) {
  TQ_ASSIGN_OR_RETURN(auto embedded, models::embed_memory_text(calls_of(embedder), text));
  return store_pieces_of(std::move(embedded.first), std::move(embedded.second));
}

EngineResult<engine::EmbeddedPiecesAndQuery> cut_and_embed_memory_text_with_query(
    const engine::EmbedderHandle& embedder, std::string_view text, std::string_view query,
    const std::function<Result<models::Vectors, EngineError>(const std::vector<std::string_view>&, std::string_view)>&
        embed_pieces_with_query) {
  models::MemoryTextEmbedder calls = calls_of(embedder);
  // Must be filled in before the embedding below, since this is the path that gets the query's
  // vector along with those of the pieces.
  calls.embed_pieces_with_query = embed_pieces_with_query;
  TQ_ASSIGN_OR_RETURN(models::MemoryTextWithQuery embedded, models::embed_memory_text_with_query(calls, text, query));
  engine::EmbeddedPiecesAndQuery out;
  out.pieces = store_pieces_of(std::move(embedded.pieces), std::move(embedded.vectors));
  out.query = std::move(embedded.query);
  return out;
}

}  // namespace tq::runtime_bridge
