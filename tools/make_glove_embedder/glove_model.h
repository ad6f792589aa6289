// The demo embedder as a GGUF model llama.cpp runs: architecture bert with
// one block whose attention and feed-forward weights are all zero, so each
// position's output is its token row; layer norms with epsilon 1e6 and gain
// sqrt(1e6), which on rows centred on their own mean (and far smaller than
// 1e6 in variance) change nothing; mean pooling. A text's embedding is then
// the mean of its words' weighted vectors. Owns the model's metadata and
// tensor layout; writes only the file it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::make_glove_embedder {

// The embedder's window: the context the project's embedder opens.
inline constexpr uint32_t kContextLength = 2048;

// A model file with the metadata and no tensors: enough for llama.cpp to
// load the vocabulary alone.
Status<Error> write_vocabulary_probe(const std::filesystem::path& file, const std::vector<std::string>& tokens,
                                     uint32_t dims);

// The whole model: token_rows holds tokens.size() * dims values, one row per
// token (zero rows for the special tokens).
Status<Error> write_glove_embedder(const std::filesystem::path& file, const std::vector<std::string>& tokens,
                                   uint32_t dims, const std::vector<float>& token_rows);

}  // namespace tq::make_glove_embedder
