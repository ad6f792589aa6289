// A model-free embedder for tests that save through the real cut-and-embed
// path: words count as tokens and every piece gets a vector from its bytes.
// Links the runtime bridge, which owns that path.
#pragma once

#include <string_view>
#include <vector>

#include "engine/engine_test_util.h"
#include "runtime_bridge/memory_text_embedding.h"

namespace tq::engine::testing {

// An embedder that counts words as tokens and gives every interactive save a
// vector from its text's bytes, so that saves run the real cut-and-embed
// path without a model.
class WordEmbedder : public FixedEmbedder {
 public:
  explicit WordEmbedder(uint64_t budget = 2048) : budget_(budget) {}
  uint64_t max_document_tokens() const override { return budget_; }
  EngineResult<uint64_t> count_document_tokens(std::string_view text) const override {
    uint64_t words = 0;
    bool in_word = false;
    for (char c : text) {
      const bool space = c == ' ' || c == '\n' || c == '\t';
      if (!space && !in_word) ++words;
      in_word = !space;
    }
    return words;
  }
  EngineResult<std::vector<float>> embed_document_interactive(std::string_view text) const override {
    return text_vector(text);
  }
  EngineResult<EmbeddedPieces> embed_memory_text(std::string_view text) const override {
    return runtime_bridge::cut_and_embed_memory_text(*this, text);
  }

  // The vector of a text: one of vector_for's, picked by a hash of its bytes.
  static std::vector<float> text_vector(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return vector_for(h % 1000);
  }

 private:
  uint64_t budget_;
};

}  // namespace tq::engine::testing
