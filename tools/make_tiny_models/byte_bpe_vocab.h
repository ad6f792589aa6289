// The chat model's own vocabulary: byte-level BPE in the GPT-2 / Qwen form
// (every byte one token, a handful of merges, the ChatML control tokens), so
// the model's embedding table has a few hundred rows instead of Qwen's 152k
// while llama.cpp tokenises it with its ordinary BPE code. Owns only the
// "tokenizer.*" keys it writes into a GGUF's metadata.
#pragma once

#include <string>
#include <vector>

#include <gguf.h>

namespace tq::make_tiny_models {

// The Qwen-style ChatML template, which llama.cpp's built-in template engine
// recognises by its "<|im_start|>" markers.
extern const char* const kChatMlTemplate;

struct ByteBpeVocab {
  std::vector<std::string> tokens;
  std::vector<int32_t> token_types;
  std::vector<std::string> merges;
  int32_t end_of_text = -1;  // "<|endoftext|>": beginning and padding token
  int32_t im_start = -1;     // "<|im_start|>"
  int32_t im_end = -1;       // "<|im_end|>": end of a turn, the model's end token
};

ByteBpeVocab make_byte_bpe_vocab();

// Writes the vocabulary and the chat template as "tokenizer.*" keys.
void set_byte_bpe_tokenizer(gguf_context* meta, const ByteBpeVocab& vocab);

}  // namespace tq::make_tiny_models
