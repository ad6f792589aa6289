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

}  // namespace tq::engine
