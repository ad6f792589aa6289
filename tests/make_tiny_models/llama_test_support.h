// What every test of the tiny models shares: llama.cpp brought up once with
// its log reduced to errors, the models' paths, and small wrappers over the
// C API's token calls.
#pragma once

#include <string>
#include <vector>

#include <llama-cpp.h>

namespace tq::test {

// Initialises llama.cpp's backend once per process and silences its log
// below error level. Safe to call from every test.
void init_llama_quietly();

// Path of one of the generated models ("tiny-embed.gguf", ...).
std::string tiny_model_path(const char* file);

// Loads a model on the CPU; null when llama.cpp refuses it.
llama_model_ptr load_model(const std::string& path);

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool add_special,
                                  bool parse_special);

// Text of one token; control tokens render only when `special` is set.
std::string token_text(const llama_vocab* vocab, llama_token token, bool special);

// A batch that frees itself.
class Batch {
 public:
  Batch(int32_t capacity, int32_t max_sequences);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  void add(llama_token token, llama_pos pos, llama_seq_id seq, bool output);
  // Adds a whole sequence at positions 0, 1, ...; outputs every token.
  void add_sequence(const std::vector<llama_token>& tokens, llama_seq_id seq);
  llama_batch& get() { return batch_; }

 private:
  llama_batch batch_;
  int32_t capacity_;
};

}  // namespace tq::test
