/*
 * Formats model ids as hexadecimal text and supplies the default combined embedding, which runs
 * the document call first and the query call second.
 */
#include "engine/embedder_handle.h"

#include <cstdio>

namespace tq::engine {

std::string format_model_id(const EmbeddingModelId& id) {
  std::string out = "[";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != 0) out += ", ";
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", id[i]);
    out += buf;
  }
  out += "]";
  return out;
}

std::string model_id_hex(const EmbeddingModelId& id) {
  std::string out;
  char buf[4];
  for (uint8_t b : id) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

EngineResult<EmbeddedPiecesAndQuery> EmbedderHandle::embed_memory_text_and_query(std::string_view text,
                                                                                 std::string_view query) const {
  EmbeddedPiecesAndQuery out;
  TQ_ASSIGN_OR_RETURN(out.pieces, embed_memory_text(text));
  // Stored without TQ_ASSIGN_OR_RETURN, so a failed query still leaves the caller the finished
  // pieces.
  out.query = embed_query(query);
  return out;
}

}  // namespace tq::engine
