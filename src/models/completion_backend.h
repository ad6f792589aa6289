// CompletionBackend: how the reasoning passes reach a loaded reasoning model,
// in process or through a reasoning worker. Six operations: complete under
// an optional GBNF grammar, the cancel flag that generation polls, whether
// the last completion stopped at its token limit, the prompt token budget,
// a prompt's token count, and the fast groundedness check.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "models/completion_error.h"

namespace tq::models {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

class CompletionBackend {
 public:
  virtual ~CompletionBackend() = default;
  virtual Result<std::string, CompletionError> complete(const std::string& prompt,
                                                        const std::optional<std::string>& grammar) = 0;
  virtual void set_cancel_flag(CancelFlag flag) = 0;
  virtual bool hit_max_tokens() const = 0;
  virtual std::optional<uint64_t> prompt_budget_tokens() const = 0;
  virtual std::optional<uint64_t> count_prompt_tokens(const std::string& text) = 0;
  virtual Result<bool, CompletionError> groundedness_fast(
      const std::string& query, const std::string& answer,
      const std::vector<std::pair<ObjectKey, std::string>>& cited) = 0;
};

}  // namespace tq::models
