// The tool's settings and their reading from the command line. Owns nothing
// else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tq::make_tiny_models {

struct TinyModelOptions {
  std::filesystem::path out_dir = ".";
  // Width of every model's hidden state; a multiple of 8 so that four heads
  // get an even head size, which rotary position embeddings need.
  uint32_t hidden = 64;
  uint64_t seed = 1;
  // Holds ggml-vocab-bert-bge.gguf, whose WordPiece vocabulary the embedder
  // and the reranker copy.
  std::filesystem::path vocab_dir;
  bool show_help = false;
};

inline constexpr uint32_t kMinHidden = 16;
inline constexpr uint32_t kMaxHidden = 4096;

extern const char* const kUsage;

Result<TinyModelOptions, Error> parse_options(int argc, const char* const* argv,
                                              const std::filesystem::path& default_vocab_dir);

}  // namespace tq::make_tiny_models
