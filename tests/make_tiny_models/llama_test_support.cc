/*
 * Brings llama.cpp up for the tests and turns negative counts from its C calls into exceptions.
 * Loading a model runs the once-only setup first, so a test need not call it. Text then becomes
 * tokens, and tokens fill a batch of fixed capacity that the caller hands to llama_decode. The
 * once flag is the one piece of state shared between tests.
 */
#include "llama_test_support.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace tq::test {

namespace {

void errors_only(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

}  // namespace

void init_llama_quietly() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before the backend starts, so that its startup messages are filtered too.
    llama_log_set(errors_only, nullptr);
    llama_backend_init();
  });
}

std::string tiny_model_path(const char* file) { return std::string(TQ_TEST_MODELS_DIR) + "/" + file; }

llama_model_ptr load_model(const std::string& path) {
  init_llama_quietly();
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  return llama_model_ptr(llama_model_load_from_file(path.c_str(), params));
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool add_special,
                                  bool parse_special) {
  // Usually enough room. If not, llama_tokenize returns minus the count it needs, and the second
  // call gets exactly that many.
  std::vector<llama_token> tokens(text.size() + 8);
  int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                             static_cast<int32_t>(tokens.size()), add_special, parse_special);
  if (n < 0) {
    tokens.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                       static_cast<int32_t>(tokens.size()), add_special, parse_special);
  }
  if (n < 0) throw std::runtime_error("llama_tokenize failed on: " + text);
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

std::string token_text(const llama_vocab* vocab, llama_token token, bool special) {
  char buffer[256];
  const int32_t n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, special);
  if (n < 0) throw std::runtime_error("llama_token_to_piece failed");
  return std::string(buffer, static_cast<size_t>(n));
}

Batch::Batch(int32_t capacity, int32_t max_sequences)
    : batch_(llama_batch_init(capacity, 0, max_sequences)), capacity_(capacity) {
  batch_.n_tokens = 0;
}

Batch::~Batch() { llama_batch_free(batch_); }

void Batch::add(llama_token token, llama_pos pos, llama_seq_id seq, bool output) {
  // Tested before the count grows, so a full batch is left unchanged by the throw.
  if (batch_.n_tokens >= capacity_) throw std::runtime_error("batch is full");
  const int32_t i = batch_.n_tokens++;
  batch_.token[i] = token;
  batch_.pos[i] = pos;
  batch_.n_seq_id[i] = 1;
  batch_.seq_id[i][0] = seq;
  batch_.logits[i] = output;
}

void Batch::add_sequence(const std::vector<llama_token>& tokens, llama_seq_id seq) {
  // Positions restart at 0 on each call, so one sequence cannot be added in two parts this way.
  for (size_t i = 0; i < tokens.size(); ++i) add(tokens[i], static_cast<llama_pos>(i), seq, true);
}

}  // namespace tq::test
