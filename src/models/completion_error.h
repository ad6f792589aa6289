// CompletionError: the failure of a request to the reasoning (completion)
// model, with the sentence each kind shows and the worker fault it travels
// as. Pure data; owns nothing.
#pragma once

#include <cstdint>
#include <string>

namespace tq::models {

struct CompletionError {
  // The declared order is the variant number.
  enum class Kind : uint8_t { LoadFailed, Provisioning, InvalidGrammar, PromptTooLong, Generation, Cancelled };
  Kind kind = Kind::Generation;
  std::string detail;          // LoadFailed, Provisioning, InvalidGrammar, Generation
  uint64_t prompt_tokens = 0;  // PromptTooLong
  uint64_t context_tokens = 0;

  static CompletionError load_failed(std::string d) { return {Kind::LoadFailed, std::move(d), 0, 0}; }
  static CompletionError provisioning(std::string d) { return {Kind::Provisioning, std::move(d), 0, 0}; }
  static CompletionError invalid_grammar(std::string d) { return {Kind::InvalidGrammar, std::move(d), 0, 0}; }
  static CompletionError prompt_too_long(uint64_t n, uint64_t m) { return {Kind::PromptTooLong, {}, n, m}; }
  static CompletionError generation(std::string d) { return {Kind::Generation, std::move(d), 0, 0}; }
  static CompletionError cancelled() { return {Kind::Cancelled, {}, 0, 0}; }

  bool operator==(const CompletionError&) const = default;
};

// "reasoning model failed to load: <detail>", "generation cancelled", ...
std::string completion_error_text(const CompletionError& error);

}  // namespace tq::models
