// EmbedderHandle: what the store needs of the daemon's embedder, without
// knowing whether the model runs in this process or in a model worker. The
// store keeps one shared handle and hands out copies of the pointer; the
// identity (the model id and the width that every segment header carries)
// never changes for a handle's life. The model runtime supplies the real
// implementation; the store itself only reads the identity and passes the
// handle on to the operations that embed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

namespace tq::engine {

using EmbeddingModelId = std::array<uint8_t, 16>;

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
};

using SharedEmbedder = std::shared_ptr<const EmbedderHandle>;

// "[a0, a1, ...]": a model id as it appears in messages, its 16 bytes in
// two-digit lower-case hexadecimal.
std::string format_model_id(const EmbeddingModelId& id);

}  // namespace tq::engine
