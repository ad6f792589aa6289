/*
 * Turns text into tokens and tokens into text through llama.cpp, and collects tokens in a batch
 * the library allocated. Both conversions call the library with a guessed buffer, read a negative
 * result as the size it needs, and call once more with that size. The model handle and the batch
 * free their library object when the last owner goes.
 */
#include "models/llama_util.h"

#include <limits>

namespace tq::models {

// The null check matters because a shared_ptr built with its own deleter runs it even for a null
// pointer.
SharedLlamaModel adopt_llama_model(llama_model* model) {
  return SharedLlamaModel(model, [](llama_model* m) {
    if (m != nullptr) llama_model_free(m);
  });
}

// A capacity below 1 becomes 1 both in the allocation and in the limit that add() checks, so the
// two agree. The 0 asks for token storage rather than embeddings; the final 1 leaves room for one
// sequence id per token.
TokenBatch::TokenBatch(int32_t capacity)
    : batch_(llama_batch_init(capacity < 1 ? 1 : capacity, 0, 1)), capacity_(capacity < 1 ? 1 : capacity) {
  batch_.n_tokens = 0;
}

TokenBatch::~TokenBatch() { llama_batch_free(batch_); }

bool TokenBatch::add(llama_token token, llama_pos position, llama_seq_id sequence, bool output) {
  if (batch_.n_tokens >= capacity_) return false;
  const int32_t i = batch_.n_tokens++;
  batch_.token[i] = token;
  batch_.pos[i] = position;
  batch_.n_seq_id[i] = 1;
  batch_.seq_id[i][0] = sequence;
  batch_.logits[i] = output ? 1 : 0;
  return true;
}

Result<std::vector<llama_token>, std::string> tokenize_text(const llama_vocab* vocab, std::string_view text,
                                                            bool add_special, bool parse_special) {
  // Half the int32_t maximum keeps the casts below in range, the 8 spare slots included.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
    return make_err(std::string("text of ") + std::to_string(text.size()) + " bytes is too long to tokenize");
  }
  const int32_t length = static_cast<int32_t>(text.size());
  std::vector<llama_token> tokens(text.size() + 8);
  int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()),
                             add_special, parse_special);
  // A negative count is the size needed: -12 resizes to 12 and tokenizes again. INT32_MIN reports
  // an overflow instead and falls through to the error.
  if (n < 0 && n != std::numeric_limits<int32_t>::min()) {
    tokens.resize(static_cast<size_t>(-static_cast<int64_t>(n)));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<int32_t>(tokens.size()), add_special,
                       parse_special);
  }
  if (n < 0) return make_err(std::string("llama_tokenize returned ") + std::to_string(n));
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

Result<std::string, std::string> token_piece(const llama_vocab* vocab, llama_token token, bool special) {
  char buffer[128];
  int32_t n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, special);
  if (n >= 0) return std::string(buffer, static_cast<size_t>(n));
  // The piece did not fit in 128 bytes, and the negated result is the length to allocate.
  std::string large(static_cast<size_t>(-static_cast<int64_t>(n)), '\0');
  n = llama_token_to_piece(vocab, token, large.data(), static_cast<int32_t>(large.size()), 0, special);
  if (n < 0) return make_err(std::string("llama_token_to_piece returned ") + std::to_string(n) + " for token " +
                             std::to_string(token));
  large.resize(static_cast<size_t>(n));
  return large;
}

std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

}  // namespace tq::models
