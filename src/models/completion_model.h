// CompletionModel: the reasoning model loaded in this process. It generates
// deterministic (greedy) text under an optional GBNF grammar, applies the
// model's own chat template to a user turn, and answers the fast
// groundedness check from the model's next-token preferences. Every request
// makes and frees its own context, so requests from several threads do not
// share llama.cpp state. Owns the model handle and its cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/completion_backend.h"
#include "models/llama_backend.h"
#include "models/llama_util.h"

namespace tq::models {

enum class PromptFormat { Raw, ChatMarkers };

struct ChatTemplateError {
  enum class Kind { NoTemplate, TemplateUnreadable, MessageNotBuildable, TemplateNotApplicable };
  Kind kind = Kind::NoTemplate;
  std::string text;
  std::string display() const;
};

class CompletionModel : public CompletionBackend {
 public:
  // Picks the device (GPU unless switched off, falling back to the CPU),
  // loads the model and writes the load to the reasoning log. The error is
  // a sentence ("llama backend: ...", "failed to load model <path>: ...").
  static Result<std::shared_ptr<CompletionModel>, std::string> load(const std::filesystem::path& path,
                                                                    uint32_t context_size, uint64_t max_new_tokens);

  Result<std::string, CompletionError> generate(const std::string& prompt, const std::optional<std::string>& grammar);

  // CompletionBackend.
  Result<std::string, CompletionError> complete(const std::string& prompt,
                                                const std::optional<std::string>& grammar) override;
  void set_cancel_flag(CancelFlag flag) override;
  bool hit_max_tokens() const override { return hit_max_tokens_.load(); }
  std::optional<uint64_t> prompt_budget_tokens() const override { return std::nullopt; }
  std::optional<uint64_t> count_prompt_tokens(const std::string& /*text*/) override { return std::nullopt; }
  Result<bool, CompletionError> groundedness_fast(const std::string& query, const std::string& answer,
                                                  const std::vector<std::pair<ObjectKey, std::string>>& cited) override;

  Result<std::string, ChatTemplateError> apply_chat_template(std::string_view user_text) const;
  Result<std::string, std::string> render_chat_prompt(std::string_view user_text) const;
  Result<llama_token, CompletionError> label_token(std::string_view label) const;

  void set_prompt_format(PromptFormat format) { prompt_format_ = format; }
  PromptFormat prompt_format() const { return prompt_format_; }
  std::string prompt_format_label() const;
  uint32_t context_size() const { return context_size_; }
  uint64_t max_new_tokens() const { return max_new_tokens_; }
  bool on_gpu() const { return on_gpu_; }
  const std::string& accelerator() const { return accelerator_; }

 private:
  CompletionModel() = default;

  mutable std::mutex cancel_mutex_;
  CancelFlag cancel_ = make_cancel_flag();
  uint64_t max_new_tokens_ = 0;
  mutable std::mutex label_mutex_;
  std::string format_label_ = "raw";
  SharedLlamaModel model_;
  const LlamaBackend* backend_ = nullptr;
  uint32_t context_size_ = 0;
  std::atomic<bool> hit_max_tokens_{false};
  bool on_gpu_ = false;
  std::atomic<PromptFormat> prompt_format_{PromptFormat::Raw};
  std::string accelerator_;
};

// The fast groundedness verdict from the three label scores: entailment
// only when p(A) > p(B) and p(A) >= p(C).
bool entailment_from_scores(float a, float b, float c);

// The fourteen comparison words are false; every other word is true.
bool is_non_comparative_term(std::string_view word);

// One generation's statistics, written to the reasoning log at its end.
struct GenerationStats {
  std::string prompt_format;
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::steady_clock::time_point> prompt_evaluated;
  uint64_t prompt_tokens = 0;
  uint64_t generated_pieces = 0;
  bool cancelled = false;
  bool hit_max_tokens = false;
};
std::string generation_stats_line(const GenerationStats& stats, std::chrono::steady_clock::time_point now,
                                  uint64_t now_unix_ms);
void log_generation_stats(const GenerationStats& stats);

}  // namespace tq::models
