// Small owners and wrappers over llama.cpp's C interface shared by the
// embedder, the reranker and the completion model: the shared model handle,
// owned contexts, samplers and batches, tokenising and token pieces. Owns
// only the library objects it wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "base/result.h"

namespace tq::models {

// A loaded model, shared by every context made on it; freed with the last holder.
using SharedLlamaModel = std::shared_ptr<llama_model>;
SharedLlamaModel adopt_llama_model(llama_model* model);

struct LlamaContextFree {
  void operator()(llama_context* context) const { llama_free(context); }
};
using LlamaContextPtr = std::unique_ptr<llama_context, LlamaContextFree>;

struct LlamaSamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using LlamaSamplerPtr = std::unique_ptr<llama_sampler, LlamaSamplerFree>;

// A token batch of fixed capacity with one sequence id per token.
class TokenBatch {
 public:
  explicit TokenBatch(int32_t capacity);
  ~TokenBatch();
  TokenBatch(const TokenBatch&) = delete;
  TokenBatch& operator=(const TokenBatch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  int32_t capacity() const { return capacity_; }
  int32_t size() const { return batch_.n_tokens; }
  // False when the batch is full.
  bool add(llama_token token, llama_pos position, llama_seq_id sequence, bool output);
  llama_batch& get() { return batch_; }

 private:
  llama_batch batch_;
  int32_t capacity_;
};

// The tokens of text. add_special adds the tokens the vocabulary puts
// around a text (a beginning-of-sequence token, BERT's [SEP]); parse_special
// reads special-token text inside the text as those tokens. The error is
// the library's failure in words.
Result<std::vector<llama_token>, std::string> tokenize_text(const llama_vocab* vocab, std::string_view text,
                                                            bool add_special, bool parse_special);

// The text piece of one token; control tokens render only when `special`.
Result<std::string, std::string> token_piece(const llama_vocab* vocab, llama_token token, bool special);

// The text without its NUL characters.
std::string without_nul(std::string_view text);

}  // namespace tq::models
