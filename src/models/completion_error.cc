/*
 * Builds the sentence shown for a failed completion request, choosing by kind which of the detail
 * text and token counts goes into it.
 */
#include "models/completion_error.h"

namespace tq::models {

std::string completion_error_text(const CompletionError& error) {
  switch (error.kind) {
    case CompletionError::Kind::LoadFailed: return "reasoning model failed to load: " + error.detail;
    case CompletionError::Kind::Provisioning: return "reasoning model is still being provisioned: " + error.detail;
    case CompletionError::Kind::InvalidGrammar: return "invalid grammar: " + error.detail;
    case CompletionError::Kind::PromptTooLong:
      return "prompt is " + std::to_string(error.prompt_tokens) +
             " tokens, which leaves no room to generate within the " + std::to_string(error.context_tokens) +
             "-token context window";
    case CompletionError::Kind::Generation: return "generation failed: " + error.detail;
    case CompletionError::Kind::Cancelled: return "generation cancelled";
  }
  // Reached only when kind holds a value outside the enumerators, since each case above returns.
  return error.detail;
}

}  // namespace tq::models
