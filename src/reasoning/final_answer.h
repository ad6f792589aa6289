// The reasoning model calls beyond the ordinary step: the forced final
// answer once the step budget is spent, the one re-ask after a rejection
// (which names what was wrong and, for some rejections, takes the answer
// option away), the abstain probe, and the agreement check of two verified
// attempts. Talks to the model only through `models::CompletionBackend`.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "models/completion_backend.h"
#include "reasoning/reasoning_object.h"
#include "reasoning/step.h"
#include "reasoning/verification.h"

namespace tq::reasoning {

struct FinalAnswer {
  ReasoningStep step;
  bool answer_withheld = false;  // the grammar allowed only abstain or conflict
};

// A rejected step and why.
struct Rejected {
  TerminalStep step;
  RejectionReason reason = RejectionReason::NoCitation;
};

// Without a rejection: answer, abstain (or, with two or more objects,
// conflict), never expand. With one: the re-ask.
Result<FinalAnswer, models::CompletionError> ask_final_answer(models::CompletionBackend& backend,
                                                              const std::string& question,
                                                              const std::vector<ReasoningObject>& objects,
                                                              const std::optional<Rejected>& rejected);

// The re-ask prompt. `rejected.step` is an answer or a conflict.
std::string final_answer_reprompt(const std::string& question, const std::vector<ReasoningObject>& objects,
                                  const Rejected& rejected, bool answer_allowed);

// After an abstain with objects shown: the model may reconsider.
StepResult abstain_probe(models::CompletionBackend& backend, const std::string& question,
                         const std::vector<ReasoningObject>& objects);

struct Attempt {
  std::string text;  // the answer, or a conflict's summary
  std::vector<ObjectKey> cited;
};

// "Answer: <text>\nCited: <keys joined by ", ", or (none)>".
std::string attempt_summary(const Attempt& attempt);

// Whether the two attempts reach the same conclusion, or the failure.
Result<bool, models::CompletionError> agreement_check(models::CompletionBackend& backend, const std::string& question,
                                                      const Attempt& first, const Attempt& second);

}  // namespace tq::reasoning
