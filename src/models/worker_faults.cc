/*
 * Translates model failures into worker faults and back, so that an error raised in a worker keeps
 * its kind and text for the daemon. Completion errors make the round trip by matching cases in two
 * switches, which have to stay in step; a too-long prompt travels as two numbers in the message
 * and is parsed again on arrival. Embedding errors go one way only, as text.
 */
#include "models/worker_faults.h"

namespace tq::models {

namespace {

// Gives 0 for anything but digits after at most one "+", so a lone "+" and "++1" both read as 0.
uint64_t read_count_or_zero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX; a digit 6 returns 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

WorkerFault fault_from_engine_error(const EngineError& error) {
  return WorkerFault{WorkerFaultKind::kEmbedding, error.to_string()};
}

WorkerFault fault_from_completion_error(const CompletionError& error) {
  switch (error.kind) {
    case CompletionError::Kind::LoadFailed: return {WorkerFaultKind::kModelLoadFailed, error.detail};
    case CompletionError::Kind::Provisioning: return {WorkerFaultKind::kModelProvisioning, error.detail};
    case CompletionError::Kind::InvalidGrammar: return {WorkerFaultKind::kInvalidGrammar, error.detail};
    case CompletionError::Kind::PromptTooLong:
      return {WorkerFaultKind::kPromptTooLong,
              std::to_string(error.prompt_tokens) + " " + std::to_string(error.context_tokens)};
    case CompletionError::Kind::Generation: return {WorkerFaultKind::kGenerationFailed, error.detail};
    case CompletionError::Kind::Cancelled: return {WorkerFaultKind::kCancelled, ""};
  }
  return {WorkerFaultKind::kOther, error.detail};
}

// Splits at the first blank and ignores what follows a second one: "9000 8192 x" gives 9000 and
// 8192, "9000" alone gives 9000 and 0.
std::pair<uint64_t, uint64_t> parse_prompt_too_long(std::string_view message) {
  const size_t space = message.find(' ');
  if (space == std::string_view::npos) return {read_count_or_zero(message), 0};
  std::string_view rest = message.substr(space + 1);
  const size_t next = rest.find(' ');
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  return {read_count_or_zero(message.substr(0, space)), read_count_or_zero(rest)};
}

CompletionError completion_error_from_fault(const WorkerFault& fault) {
  switch (fault.kind) {
    case WorkerFaultKind::kModelLoadFailed: return CompletionError::load_failed(fault.message);
    case WorkerFaultKind::kModelProvisioning: return CompletionError::provisioning(fault.message);
    case WorkerFaultKind::kInvalidGrammar: return CompletionError::invalid_grammar(fault.message);
    case WorkerFaultKind::kGenerationFailed: return CompletionError::generation(fault.message);
    case WorkerFaultKind::kPromptTooLong: {
      auto [prompt, context] = parse_prompt_too_long(fault.message);
      return CompletionError::prompt_too_long(prompt, context);
    }
    case WorkerFaultKind::kCancelled: return CompletionError::cancelled();
    // These kinds have no completion counterpart, so they end as generation failures that keep the
    // message.
    case WorkerFaultKind::kEmbedding:
    case WorkerFaultKind::kVersionMismatch:
    case WorkerFaultKind::kOther: break;
  }
  return CompletionError::generation(fault.message);
}

}  // namespace tq::models
