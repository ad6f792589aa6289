/*
 * Runs a single model step, from building the prompt to a parsed step, and reduces the step to its
 * terminal form. The prompt, the grammar and the token count come from the same object list, so
 * what the model reads, what it may cite and what is measured agree. fit_objects_to_context
 * shortens that list in place, so it has to run before ask_reasoning_step uses it.
 */
#include "reasoning/step.h"

#include <cassert>

#include "reasoning/grammars.h"
#include "reasoning/model_output.h"
#include "reasoning/prompt_texts.h"

namespace tq::reasoning {

std::string step_prompt(const std::string& question, const std::vector<ReasoningObject>& objects) {
  std::string prompt(prompt::kSystem);
  prompt += "\n\nQuestion: " + question;
  prompt += "\n\nKnown objects:\n" + objects_block(objects);
  prompt.append(prompt::kRespondWith);
  if (has_unseen_edge(objects)) prompt.append(prompt::kExpandOption);
  prompt.append(prompt::kOutcomeOptions);
  return prompt;
}

// JSON forbids raw control characters inside strings, so they are escaped before the read.
Result<ReasoningStep, std::string> parse_reasoning_step(const std::string& output) {
  auto read = records::read_reasoning_step(escape_controls_in_strings(output));
  if (!read.ok()) return make_err(read.error().to_string());
  return std::move(read).value();
}

StepResult ask_reasoning_step(models::CompletionBackend& backend, const std::string& question,
                              const std::vector<ReasoningObject>& objects) {
  const std::string prompt = step_prompt(question, objects);
  const std::string grammar = step_grammar(citable_ids(objects), has_unseen_edge(objects));
  auto output = backend.complete(prompt, grammar);
  if (!output.ok()) return make_err(std::move(output).error());
  auto step = parse_reasoning_step(*output);
  if (!step.ok()) {
    return make_err(models::CompletionError::generation("reasoning step output did not parse: " + step.error()));
  }
  return std::move(step).value();
}

bool fit_objects_to_context(models::CompletionBackend& backend, const std::string& question,
                            std::vector<ReasoningObject>& objects) {
  const std::optional<uint64_t> budget = backend.prompt_budget_tokens();
  if (!budget || objects.empty()) return true;
  // The whole prompt is rebuilt and recounted each round, because dropping an object can leave an
  // edge unseen and so add the expand option. With a budget of 1000 and counts of 1300, 1100 and
  // 950, two objects are dropped.
  for (;;) {
    const std::optional<uint64_t> count = backend.count_prompt_tokens(step_prompt(question, objects));
    // A count that fails midway also ends the loop, and objects already dropped stay dropped.
    if (!count || *count <= *budget) return true;
    objects.pop_back();
    if (objects.empty()) return false;
  }
}

const std::vector<std::string>& TerminalStep::cited() const {
  // Static, because the method returns a reference and an abstain has no list of its own.
  static const std::vector<std::string> kNone;
  if (const auto* answer = std::get_if<Answer>(&value)) return answer->cited;
  if (const auto* conflict = std::get_if<Conflict>(&value)) return conflict->cited;
  return kNone;
}

const std::string& TerminalStep::reasoning() const {
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // method a dangling reference.
  return std::visit([](const auto& step) -> const std::string& { return step.reasoning; }, value);
}

std::optional<TerminalStep> terminal_step(ReasoningStep step) {
  return std::visit(
      [](auto&& v) -> std::optional<TerminalStep> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ReasoningStep::Expand>) {
          return std::nullopt;
        } else {
          return TerminalStep{std::move(v)};
        }
      },
      std::move(step.value));
}

const std::string& terminal_step_text(const TerminalStep& step) {
  if (const auto* answer = std::get_if<TerminalStep::Answer>(&step.value)) return answer->answer;
  if (const auto* conflict = std::get_if<TerminalStep::Conflict>(&step.value)) return conflict->summary;
  // Callers must rule out an abstain first; with asserts disabled they get an empty string.
  assert(false && "an abstain has no text to verify or re-ask");
  static const std::string kNone;
  return kNone;
}

}  // namespace tq::reasoning
