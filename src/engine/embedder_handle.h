// EmbedderHandle: what the store needs of the daemon's embedder, without
// knowing whether the model runs in this process or in a model worker. The
// store keeps one shared handle and hands out copies of the pointer; the
// identity (the model id and the width that every segment header carries)
// never changes for a handle's life. The model runtime supplies the real
// implementation; the store itself only reads the identity and passes the
// handle on to the operations that embed. Cutting a memory's text to the
// token budget is asked of the handle too, so that the store reaches the
// model runtime only through the implementation it is given.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "engine/memory_types.h"

namespace tq::engine {

using EmbeddingModelId = std::array<uint8_t, 16>;

// A memory's text as it is saved: its pieces and one checked vector each.
struct EmbeddedPieces {
  std::vector<RememberPiece> pieces;
  std::vector<std::vector<float>> vectors;  // one per piece
};

// A memory's text as it is saved, and one query vector made beside it.
struct EmbeddedPiecesAndQuery {
  EmbeddedPieces pieces;
  EngineResult<std::vector<float>> query = std::vector<float>();
};

class EmbedderHandle {
 public:
  virtual ~EmbedderHandle() = default;

  // The first 16 bytes of the model file's SHA-256 digest.
  virtual EmbeddingModelId model_id() const = 0;
  // Floats per vector.
  virtual uint16_t width() const = 0;
  virtual uint64_t max_document_tokens() const = 0;

  virtual EngineResult<std::vector<float>> embed_query(std::string_view text) const = 0;
  virtual EngineResult<std::vector<float>> embed_document(std::string_view text) const = 0;
  virtual EngineResult<std::vector<float>> embed_document_interactive(std::string_view text) const = 0;
  virtual EngineResult<std::vector<std::vector<float>>> embed_documents(
      const std::vector<std::string>& texts) const = 0;
  virtual EngineResult<uint64_t> count_document_tokens(std::string_view text) const = 0;
  // The text's line groups cut to the document token budget, every piece
  // embedded in order and its vector checked (width, finite, fp16 range). No
  // pieces for an empty text; the first error ends the call.
  virtual EngineResult<EmbeddedPieces> embed_memory_text(std::string_view text) const = 0;
  // embed_memory_text of `text` and embed_query of `query` at once, for a
  // save that checks for memories like itself. A handle whose model can
  // carry both in one decode does so; this one makes the two calls in turn,
  // since side by side they only contend for the same cores. A failure of
  // the pieces fails the call; the query's own failure is its result.
  virtual EngineResult<EmbeddedPiecesAndQuery> embed_memory_text_and_query(std::string_view text,
                                                                           std::string_view query) const;
};

using SharedEmbedder = std::shared_ptr<const EmbedderHandle>;

// "[a0, a1, ...]": a model id as it appears in messages, its 16 bytes in
// two-digit lower-case hexadecimal.
std::string format_model_id(const EmbeddingModelId& id);
// The same 16 bytes as one run of 32 lower-case hexadecimal digits, the way
// a person's messages show a model id.
std::string model_id_hex(const EmbeddingModelId& id);

}  // namespace tq::engine
