// The three test models the tool writes. Each writer builds one GGUF file
// from the options and the seed and nothing else, so the same options always
// give the same bytes.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "tiny_model_options.h"

namespace tq::make_tiny_models {

inline constexpr const char* kEmbedModelFile = "tiny-embed.gguf";
inline constexpr const char* kChatModelFile = "tiny-chat.gguf";
inline constexpr const char* kRerankModelFile = "tiny-rerank.gguf";

// nomic-bert embedder: the uncased BERT WordPiece vocabulary, mean pooling,
// a 2048-token trained context.
Status<Error> write_embed_model(const TinyModelOptions& options, const std::filesystem::path& file);

// qwen3 chat model: a byte-level BPE vocabulary of a few hundred tokens with
// the ChatML control tokens and template.
Status<Error> write_chat_model(const TinyModelOptions& options, const std::filesystem::path& file);

// bert cross-encoder with a one-output classifier head and rank pooling, a
// 512-token trained context (absolute positions), and the WordPiece
// vocabulary followed by a second copy of its 30522 rows: a passage's tokens
// shifted by 30522 select the second copy, which stands for the second
// segment of a (query, passage) pair.
Status<Error> write_rerank_model(const TinyModelOptions& options, const std::filesystem::path& file);

}  // namespace tq::make_tiny_models
