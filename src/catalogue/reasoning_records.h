// The reasoning model's status records: ReasoningStatusOut and
// ReasoningUnavailableOut in recall results; ReasoningHardwareOut,
// ReasoningTierOut and ReasoningBenchmarkOut in the diagnostics report.
#pragma once

#include "catalogue/record_meta.h"

namespace tq::catalogue {

// Why a requested reasoning pass gave no answer; only context_too_long
// carries `next`.
struct ReasoningUnavailableOut {
  std::string reason;
  std::optional<std::string> next;
};

TQ_RECORD(ReasoningUnavailableOut, kResult, "See `RecallResult::reasoning_unavailable`.")
TQ_FIELDS(TQ_FIELD(reason).desc("One of model_load_failed, model_provisioning, call_budget_exceeded, "
                                "verification_failed, timeout, busy, hardware_too_slow, "
                                "insufficient_budget_for_verification, context_too_long."),
          TQ_FIELD(next))

struct ReasoningStatusOut {
  bool available = false;
  std::string tier;          // "off", "minimal", "default" or "high"
  std::string provisioning;  // "idle", "in_progress: ...", "ready" or "failed: ..."
  std::optional<std::string> reason;  // exactly when available is false
};

TQ_RECORD(ReasoningStatusOut, kResult, "")
TQ_FIELDS(TQ_FIELD(available).desc("A reasoning pass would run now."),
          TQ_FIELD(tier).desc("\"off\", \"minimal\", \"default\" or \"high\"."),
          TQ_FIELD(provisioning).desc("\"idle\", \"in_progress: ...\", \"ready\" or \"failed: ...\"."),
          TQ_FIELD(reason).desc("Set exactly when `available` is `false`."))

struct ReasoningHardwareOut {
  std::string os;
  std::string arch;
  double ram_gb = 0.0;
  uint64_t usable_cores = 0;
  std::optional<bool> dotprod;  // none: the probe cannot tell
  std::optional<bool> i8mm;
  std::optional<std::string> chip;
};

TQ_RECORD(ReasoningHardwareOut, kResult, "Detected hardware.")
TQ_FIELDS(TQ_FIELD(os), TQ_FIELD(arch), TQ_FIELD(ram_gb), TQ_FIELD(usable_cores).usize(),
          TQ_FIELD(dotprod).desc("CPU dot-product support; null if unknown."), TQ_FIELD(i8mm), TQ_FIELD(chip))

struct ReasoningTierOut {
  std::string selected;       // "off", "minimal", "default" or "high"
  std::string source;         // "auto" or "override"
  std::string reason;
  std::string prompt_format;  // "raw" or "chat_markers"
};

TQ_RECORD(ReasoningTierOut, kResult, "Selected reasoning tier.")
TQ_FIELDS(TQ_FIELD(selected).desc("\"off\", \"minimal\", \"default\" or \"high\"."),
          TQ_FIELD(source).desc("\"auto\" or \"override\"."),
          TQ_FIELD(reason).desc("Why this tier."),
          TQ_FIELD(prompt_format).desc("\"raw\" or \"chat_markers\"."))

struct ReasoningBenchmarkOut {
  double prompt_tok_s = 0.0;
  double gen_tok_s = 0.0;
  std::string verdict;  // "pass" or "fail"
};

TQ_RECORD(ReasoningBenchmarkOut, kResult, "Self-benchmark result.")
TQ_FIELDS(TQ_FIELD(prompt_tok_s), TQ_FIELD(gen_tok_s), TQ_FIELD(verdict).desc("\"pass\" or \"fail\"."))

// The reason codes in their fixed order (0 to 8).
inline constexpr std::array<std::string_view, 9> kReasoningUnavailableReasons = {
    "model_load_failed", "model_provisioning", "call_budget_exceeded",
    "verification_failed", "timeout", "busy", "hardware_too_slow",
    "insufficient_budget_for_verification", "context_too_long"};

// The record of reason code 0 to 8; only context_too_long says what to do.
inline ReasoningUnavailableOut reasoning_unavailable(size_t code) {
  ReasoningUnavailableOut out{std::string(kReasoningUnavailableReasons.at(code)), std::nullopt};
  if (code == 8) out.next = "lower k or narrow scope or partition_scope";
  return out;
}

}  // namespace tq::catalogue
