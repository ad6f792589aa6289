// One reasoning step: the step prompt over the shown objects, the model call
// under the step grammar, and the reading of its output as a
// `ReasoningStep`; the fitting of the objects into the model's prompt
// budget; and the terminal form of a step that ends the stepping. Talks to
// the model only through `models::CompletionBackend`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "models/completion_backend.h"
#include "models/completion_error.h"
#include "reasoning/reasoning_object.h"
#include "records/reasoning_records.h"

namespace tq::reasoning {

using records::ReasoningStep;
using StepResult = Result<ReasoningStep, models::CompletionError>;

// The system sentence, the question, the objects and the response options
// (expand only while an edge leads outside the shown objects).
std::string step_prompt(const std::string& question, const std::vector<ReasoningObject>& objects);

// The output read as a step: one JSON value and white space only; the
// reader's message (with its position) on failure.
Result<ReasoningStep, std::string> parse_reasoning_step(const std::string& output);

// One grammar-bound step call. A completion failure is returned unchanged;
// an output that does not read is GenerationFailed "reasoning step output
// did not parse: <message>".
StepResult ask_reasoning_step(models::CompletionBackend& backend, const std::string& question,
                              const std::vector<ReasoningObject>& objects);

// Drops objects from the end until the step prompt fits the model's prompt
// budget: true when it fits or cannot be measured, false when not even one
// object fits (the list is then empty).
bool fit_objects_to_context(models::CompletionBackend& backend, const std::string& question,
                            std::vector<ReasoningObject>& objects);

// A step that ends the stepping.
struct TerminalStep {
  using Answer = records::ReasoningStep::Answer;
  using Abstain = records::ReasoningStep::Abstain;
  using Conflict = records::ReasoningStep::Conflict;
  std::variant<Answer, Abstain, Conflict> value;

  bool is_answer() const { return std::holds_alternative<Answer>(value); }
  bool is_abstain() const { return std::holds_alternative<Abstain>(value); }
  bool is_conflict() const { return std::holds_alternative<Conflict>(value); }
  const std::vector<std::string>& cited() const;  // empty for an abstain
  const std::string& reasoning() const;
};

// None for an expand step.
std::optional<TerminalStep> terminal_step(ReasoningStep step);
// The answer of an Answer, the summary of a Conflict; an Abstain has none.
const std::string& terminal_step_text(const TerminalStep& step);

}  // namespace tq::reasoning
