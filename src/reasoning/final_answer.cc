/*
 * Asks the model for closing decisions by pairing a prompt with a grammar that limits what it can
 * reply, then parsing the reply. The final answer and the abstain probe share one prompt opening
 * and one call-and-parse step, while the agreement check builds its own prompt and reads a
 * different record. After a rejection, its reason selects the sentence that explains it, the
 * instructions that follow and whether the grammar still offers an answer. Backend failures and
 * unparseable replies both come back as a CompletionError.
 */
#include "reasoning/final_answer.h"

#include "reasoning/grammars.h"
#include "reasoning/model_output.h"
#include "reasoning/prompt_texts.h"
#include "records/reasoning_records.h"

namespace tq::reasoning {

namespace {

using models::CompletionError;

// The phrases of codes 0 to 6.
std::string_view rejection_phrase(RejectionReason reason) {
  // Reasons outside these seven give an empty phrase; rejection_sentence asks only for codes up to
  // 6 and words the others itself.
  switch (reason) {
    case RejectionReason::NoCitation: return "it cited nothing to support it";
    case RejectionReason::UnparseableCitation: return "what it cited didn't parse as a real id";
    case RejectionReason::EmptyAnswer: return "it had no actual answer text";
    case RejectionReason::NonTextualAnswer: return "the answer field contained no letters or digits";
    case RejectionReason::DanglingCitation:
      return "one or more of what it cited didn't resolve to a real, surfaced object";
    case RejectionReason::NoSharedContent: return "nothing it cited shares any real content with what it said";
    case RejectionReason::NotGrounded: return "the cited objects don't actually state this";
    default: return "";
  }
}

std::string rejection_sentence(const Rejected& rejected) {
  const std::string text = terminal_step_text(rejected.step);
  const auto code = static_cast<uint8_t>(rejected.reason);
  // The branches compare numeric codes, so the order of the RejectionReason values matters: moving
  // one across 4 or 6 changes which sentence the model is shown. Codes up to 4 invite the same
  // answer with better citations, while 5 and 6 list what was cited and suggest citing more.
  if (code <= 4) {
    return "Your previous answer, \"" + text + "\", was rejected because " +
           std::string(rejection_phrase(rejected.reason)) +
           ". The answer itself may still be right — if it is, repeat it and cite the id(s) of the objects above "
           "that support it.";
  }
  if (code <= 6) {
    std::string cited;
    for (const std::string& id : rejected.step.cited()) cited += (cited.empty() ? "" : ", ") + id;
    if (cited.empty()) cited = "nothing";
    return "Your previous response was rejected: \"" + text + "\" is not stated in the objects it cited (" +
           std::string(rejection_phrase(rejected.reason)) + ") — it cited: " + cited +
           ". If another object above is also needed to support this answer, cite that one too.";
  }
  // The default branch speaks of a conflict that cites one object twice. A reason added to the
  // enum without its own case here would be explained to the model in those words.
  switch (rejected.reason) {
    case RejectionReason::GroundednessCheckErrored:
      return "Your previous response was rejected: \"" + text +
             "\" could not be checked against what it cited, so it could not be accepted.";
    case RejectionReason::VerificationCancelledDeadline:
      return "Your previous response, \"" + text +
             "\", could not be checked before this request ran out of time, so it could not be accepted.";
    case RejectionReason::HedgedNonAnswer:
      return "Your previous response, \"" + text +
             "\", already said the information isn't available — that means the correct response was \"abstain\", "
             "not \"answer\".";
    default:
      return "Your previous response, \"" + text +
             "\", claimed a conflict but cited the same object twice — that isn't a real conflict, which needs two "
             "genuinely different objects that disagree. If one object actually does contradict another, cite both "
             "distinct ids. If there's no real disagreement and no real answer either, abstain.";
  }
}

// The common opening: system text, question, then the objects. Callers append their instructions
// after it, so whatever follows can refer to the objects "above".
std::string objects_prompt(const std::string& question, const std::vector<ReasoningObject>& objects) {
  std::string prompt(prompt::kSystem);
  prompt += "\n\nQuestion: " + question;
  prompt += "\n\nKnown objects:\n" + objects_block(objects);
  return prompt;
}

// Passes a backend error through unchanged, but turns a parse error into a generation error that
// starts with `failure_prefix`, so the message tells which call produced the bad output.
Result<ReasoningStep, CompletionError> complete_step(models::CompletionBackend& backend, const std::string& prompt,
                                                     const std::string& grammar, std::string_view failure_prefix) {
  auto output = backend.complete(prompt, grammar);
  if (!output.ok()) return make_err(std::move(output).error());
  auto step = parse_reasoning_step(*output);
  if (!step.ok()) return make_err(CompletionError::generation(std::string(failure_prefix) + step.error()));
  return std::move(step).value();
}

}  // namespace

std::string final_answer_reprompt(const std::string& question, const std::vector<ReasoningObject>& objects,
                                  const Rejected& rejected, bool answer_allowed) {
  std::string prompt = objects_prompt(question, objects);
  prompt += "\n" + rejection_sentence(rejected) + "\n\n";
  // Codes below 5 ask for a corrected citation. Otherwise abstaining is put first, and answering
  // again is offered only when allowed: NotGrounded (6) on an answer adds both texts, while
  // NoSharedContent (5) on an answer adds only the abstain text, because ask_final_answer then
  // passes false.
  if (answer_allowed && static_cast<uint8_t>(rejected.reason) < 5) {
    prompt.append(prompt::kReaskCorrectedCitation);
  } else {
    prompt.append(prompt::kReaskAbstain);
    if (answer_allowed) prompt.append(prompt::kReaskAnswerAgain);
  }
  prompt.append(prompt::kReaskConflict);
  return prompt;
}

Result<FinalAnswer, CompletionError> ask_final_answer(models::CompletionBackend& backend, const std::string& question,
                                                      const std::vector<ReasoningObject>& objects,
                                                      const std::optional<Rejected>& rejected) {
  const std::vector<std::string> ids = citable_ids(objects);
  std::string prompt;
  std::string grammar;
  bool withheld = false;
  if (!rejected) {
    prompt = objects_prompt(question, objects);
    prompt += "\nNo more objects are available. ";
    // Skips the first character of kRespondWith, as the sentence before already ends in a space.
    // The constant must not be empty, or substr throws.
    prompt.append(prompt::kRespondWith.substr(1));
    prompt.append(prompt::kOutcomeOptions);
    grammar = final_answer_grammar(ids);
  } else {
    // Only a rejected answer loses the answer option, and only for these two reasons; a rejected
    // conflict with the same reason may still be followed by an answer.
    withheld = rejected->step.is_answer() && (rejected->reason == RejectionReason::NoSharedContent ||
                                              rejected->reason == RejectionReason::HedgedNonAnswer);
    grammar = withheld ? conflict_grammar(ids) : final_answer_grammar(ids);
    // Passing `!withheld` keeps prompt and grammar in step. Otherwise the prompt could invite an
    // answer that the grammar cannot produce.
    prompt = final_answer_reprompt(question, objects, *rejected, !withheld);
  }
  TQ_ASSIGN_OR_RETURN(ReasoningStep step,
                      complete_step(backend, prompt, grammar, "final-answer output did not parse: "));
  // The flag goes back with the step so that the caller can tell an abstain chosen freely from one
  // given when answering was not possible.
  return FinalAnswer{std::move(step), withheld};
}

// Uses the full final-answer grammar, so the model can abstain again, answer or, with two or more
// ids, report a conflict, but cannot ask to expand.
StepResult abstain_probe(models::CompletionBackend& backend, const std::string& question,
                         const std::vector<ReasoningObject>& objects) {
  std::string prompt = objects_prompt(question, objects);
  prompt.append(prompt::kAbstainProbe);
  return complete_step(backend, prompt, final_answer_grammar(citable_ids(objects)),
                       "abstain-probe output did not parse: ");
}

std::string attempt_summary(const Attempt& attempt) {
  std::string keys;
  for (const ObjectKey& key : attempt.cited) keys += (keys.empty() ? "" : ", ") + key.to_string();
  return "Answer: " + attempt.text + "\nCited: " + (keys.empty() ? "(none)" : keys);
}

// A successful `false` means the attempts disagree; a failed call or an unreadable reply is an
// error instead, so callers must check for that before reading the value.
Result<bool, CompletionError> agreement_check(models::CompletionBackend& backend, const std::string& question,
                                              const Attempt& first, const Attempt& second) {
  std::string prompt(prompt::kSystem);
  prompt += "\n\nQuestion: " + question;
  prompt.append(prompt::kAgreementIntro);
  prompt += attempt_summary(first);
  // Only the second attempt gets its heading here; the first summary follows directly on
  // kAgreementIntro, so that text has to lead into it.
  prompt += "\n\nAttempt 2:\n" + attempt_summary(second);
  prompt.append(prompt::kAgreementClose);
  auto output = backend.complete(prompt, std::string(kAgreementGrammar));
  if (!output.ok()) return make_err(std::move(output).error());
  // The grammar's string rule accepts raw line feeds and other control characters, which JSON
  // forbids inside strings, so they are escaped before the reply is read.
  auto read = records::read_agreement_completion(escape_controls_in_strings(*output));
  if (!read.ok()) {
    return make_err(CompletionError::generation("agreement-check output did not parse: " + read.error().to_string()));
  }
  return read->agree;
}

}  // namespace tq::reasoning
