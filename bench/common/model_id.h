// The store identity of a model file as the daemon derives it (the first
// bytes of the file's SHA-256), for benchmarks that build a store offline
// and then hand it to a daemon loading the same file. Header-only.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "engine/embedder_handle.h"
#include "models/llama_backend.h"

namespace tq::bench {

inline std::optional<engine::EmbeddingModelId> model_file_id(const std::string& path) {
  auto digest = models::model_file_sha256(path);
  if (!digest.ok()) return std::nullopt;
  engine::EmbeddingModelId id{};
  std::copy_n(digest.value().begin(), id.size(), id.begin());
  return id;
}

}  // namespace tq::bench
