/*
 * Decides whether an answer or a conflict summary may stand on the objects it cites. The verify
 * functions run cheap checks on citations and text first and reach the model only when those pass;
 * the first check that fails gives the rejection reason, and no reason means accepted. The
 * groundedness checks then combine an optional prompted judgement with the backend's
 * groundedness_fast. Prompted judgements are timed into a process-wide, mutex-guarded window, from
 * which time_for_groundedness_check estimates whether another check fits before a deadline.
 */
#include "reasoning/verification.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "base/settings.h"
#include "base/text.h"
#include "models/completion_model.h"
#include "models/reasoning_log.h"
#include "ranking/text_units.h"
#include "reasoning/grammars.h"
#include "reasoning/model_output.h"
#include "reasoning/prompt_texts.h"
#include "records/reasoning_records.h"

namespace tq::reasoning {

namespace {

using models::CompletionError;
using ranking::for_each_char;
using ranking::is_letter_or_digit;

// Entries are compared with lowercased text, so they must be lower case. The array size must equal
// the number of entries: a spare slot would be an empty view, and every text starts with that.
constexpr std::array<std::string_view, 12> kHedgeOpeners = {
    "the provided text", "the provided data", "the provided information", "the provided objects",
    "the objects",       "the information",   "the cited objects",        "the text",
    "the data",          "the memories",      "the context",              "the documents"};
// Searched for anywhere in the first sentence, also inside longer words, so "not include" covers
// "not included". A spare empty slot would match every sentence here too.
constexpr std::array<std::string_view, 19> kNegations = {
    "does not",       "do not",        "doesn't",      "don't",        "is not",        "are not",     "isn't",
    "aren't",         "cannot",        "can not",      "no information", "not explicitly", "not provided",
    "not stated",     "not mentioned", "not contain",  "not specify",  "not include",   "not give"};
// Each word has at least four letters, because content_terms drops shorter runs before it looks
// here; a three-letter entry would have no effect.
constexpr std::array<std::string_view, 23> kStopWords = {
    "there", "their", "about", "which", "these", "those", "being", "where", "this", "that", "with", "from", "have",
    "will",  "your",  "does",  "into",  "than",  "then",  "were",  "been",  "what", "when"};

// The latest judgement times, oldest first. Hold the mutex for every access to the queue.
struct Durations {
  std::mutex mutex;
  std::deque<std::chrono::steady_clock::duration> recent;
};
Durations& durations() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static Durations d;
  return d;
}

// False for text made only of punctuation or spaces, such as "?!", which could not be checked
// against the objects.
bool has_letter_or_digit(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](char32_t c, size_t, size_t) { found = found || is_letter_or_digit(c); });
  return found;
}

bool all_parse_and_shown(const std::vector<ObjectKey>& parsed, const std::vector<std::string>& cited_ids,
                         const std::set<ObjectKey>& shown) {
  // Fewer keys than cited ids means some id gave no key. Three cited ids with two parsed keys
  // therefore fail, even if both keys were shown.
  if (parsed.size() != cited_ids.size() || shown.empty()) return false;
  return std::all_of(parsed.begin(), parsed.end(), [&](const ObjectKey& k) { return shown.count(k) > 0; });
}

// Turns a check's result into the verify functions' form, where none means accepted. A cancelled
// call is kept apart from other failures, so that running out of time is not reported as a broken
// check; neither of them lets the text pass.
std::optional<RejectionReason> verdict(const Result<bool, CompletionError>& judged) {
  if (!judged.ok()) {
    return judged.error().kind == CompletionError::Kind::Cancelled ? RejectionReason::VerificationCancelledDeadline
                                                                   : RejectionReason::GroundednessCheckErrored;
  }
  if (!*judged) return RejectionReason::NotGrounded;
  return std::nullopt;
}

std::string cited_block(const std::vector<CitedObject>& cited) {
  std::string out = "\n\nIt cited these objects:\n";
  for (const auto& [key, text] : cited) out += "- id: " + key.to_string() + "\n  text: " + text + "\n";
  return out;
}

// One judgement by the model: timed whatever its outcome, then read.
Result<records::GroundednessCompletion, CompletionError> judge(models::CompletionBackend& backend,
                                                              const std::string& prompt) {
  const auto start = std::chrono::steady_clock::now();
  auto output = backend.complete(prompt, std::string(kGroundednessGrammar));
  // Recorded before the outcome is looked at, since a slow call that failed used up the deadline
  // just the same. time_for_groundedness_check plans with the slowest recorded time.
  record_groundedness_duration(std::chrono::steady_clock::now() - start);
  if (!output.ok()) return make_err(std::move(output).error());
  auto read = records::read_groundedness_completion(escape_controls_in_strings(*output));
  if (!read.ok()) {
    // Unreadable output becomes an error rather than "not grounded", so verdict reports
    // GroundednessCheckErrored and not NotGrounded.
    return make_err(CompletionError::generation("groundedness check output did not parse: " + read.error().to_string()));
  }
  return std::move(read).value();
}

// The question and the text are previewed with a limit of 120 and the judge's reasoning with 900.
// The character count is taken from the full reasoning, so a reader can tell when the preview was
// cut.
void log_rejected_judgement(std::string_view tag, const std::string& question, std::string_view text_name,
                            const std::string& text, const std::string& reasoning) {
  models::reasoning_log(std::string(tag) + " query=" + ranking::quoted_literal(base::one_line_preview(question, 120)) +
                        " " + std::string(text_name) + "=" +
                        ranking::quoted_literal(base::one_line_preview(text, 120)) +
                        " judge_reasoning_chars=" + std::to_string(ranking::char_count(reasoning)) +
                        "              judge_reasoning=" +
                        ranking::quoted_literal(base::one_line_preview(reasoning, 900)));
}

// Copies the keys and texts into the plain pair vector that is handed to groundedness_fast.
std::vector<std::pair<ObjectKey, std::string>> as_pairs(const std::vector<CitedObject>& cited) {
  return std::vector<std::pair<ObjectKey, std::string>>(cited.begin(), cited.end());
}

}  // namespace

std::string_view rejection_name(RejectionReason reason) {
  // There is no default case, so a compiler that checks enum switches can point out a new reason
  // without a name. The return after the switch serves only values outside the enum.
  switch (reason) {
    case RejectionReason::NoCitation: return "no_citation";
    case RejectionReason::UnparseableCitation: return "unparseable_citation";
    case RejectionReason::EmptyAnswer: return "empty_answer";
    case RejectionReason::NonTextualAnswer: return "non_textual_answer";
    case RejectionReason::DanglingCitation: return "dangling_citation";
    case RejectionReason::NoSharedContent: return "no_shared_content";
    case RejectionReason::NotGrounded: return "not_grounded";
    case RejectionReason::GroundednessCheckErrored: return "groundedness_check_errored";
    case RejectionReason::VerificationCancelledDeadline: return "verification_cancelled_deadline";
    case RejectionReason::HedgedNonAnswer: return "hedged_non_answer";
    case RejectionReason::DuplicateConflictCitation: return "duplicate_conflict_citation";
  }
  return "no_citation";
}

std::string_view rejection_stage(RejectionReason reason) {
  switch (reason) {
    case RejectionReason::NoSharedContent: return "lexical_floor";
    case RejectionReason::NotGrounded:
    case RejectionReason::GroundednessCheckErrored:
    case RejectionReason::VerificationCancelledDeadline: return "groundedness";
    case RejectionReason::HedgedNonAnswer: return "hedge";
    // Covers the citation reasons as well as the empty and non-textual answers. A newly added
    // reason lands here silently unless it gets its own case.
    default: return "referential";
  }
}

// Looks for an answer that only says the objects lack the information. Both the opener and the
// negation must be in the first sentence: "The text does not name an owner." is a hedge, while
// "The text names Rome. It does not give a date." is not.
bool is_hedged_non_answer(std::string_view answer) {
  std::string_view trimmed = ranking::trim_space(answer);
  // Without an end mark this is npos, and substr then takes the whole text.
  const size_t end = trimmed.find_first_of(".!?");
  const std::string first = ranking::lower_full(trimmed.substr(0, end));
  const bool opens = std::any_of(kHedgeOpeners.begin(), kHedgeOpeners.end(),
                                 [&](std::string_view opener) { return first.starts_with(opener); });
  if (!opens) return false;
  return std::any_of(kNegations.begin(), kNegations.end(),
                     [&](std::string_view negation) { return first.find(negation) != std::string::npos; });
}

// Collects the words worth comparing, in lower case and in text order; repeated words stay
// repeated. A word is an unbroken run of letters and digits, so "blue-green" gives "blue" and
// "green".
std::vector<std::string> content_terms(std::string_view text) {
  std::vector<std::string> terms;
  size_t run_start = 0, run_end = 0;
  bool in_run = false;
  auto close_run = [&] {
    if (!in_run) return;
    in_run = false;
    // The length is in bytes, not characters: "red" has 3 and is dropped, while two characters of
    // three bytes each make 6 and stay.
    if (run_end - run_start < 4) return;
    std::string term = ranking::lower_full(text.substr(run_start, run_end - run_start));
    if (std::find(kStopWords.begin(), kStopWords.end(), term) != kStopWords.end()) return;
    if (!models::is_non_comparative_term(term)) return;
    terms.push_back(std::move(term));
  };
  for_each_char(text, [&](char32_t c, size_t pos, size_t len) {
    if (is_letter_or_digit(c)) {
      if (!in_run) run_start = pos;
      in_run = true;
      run_end = pos + len;
    } else {
      close_run();
    }
  });
  // A word that reaches the end of the text has no separator after it to close it, so without this
  // call the last word would be lost.
  close_run();
  return terms;
}

// A cheap filter ahead of the model: one term found in one cited text is enough. The match is by
// substring, so "plan" is found in "planning".
bool lexical_floor(std::string_view text, const std::vector<CitedObject>& cited) {
  const std::vector<std::string> terms = content_terms(text);
  // A text without terms, such as "42", gives nothing to compare, so it passes and the decision is
  // left to the groundedness check.
  if (terms.empty()) return true;
  std::vector<std::string> lowered;
  lowered.reserve(cited.size());
  // Terms are lowercased with the same function, so both sides of the search fold letters alike.
  for (const auto& object : cited) lowered.push_back(ranking::lower_full(object.second));
  for (const std::string& term : terms) {
    for (const std::string& cited_text : lowered) {
      if (cited_text.find(term) != std::string::npos) return true;
    }
  }
  return false;
}

// Keeps the order of the keys, and a repeated key gives a repeated entry. Keys without a matching
// object are skipped, so the result can be shorter than the key list.
std::vector<CitedObject> cited_objects(const std::vector<ObjectKey>& keys, const std::vector<ReasoningObject>& objects) {
  std::vector<CitedObject> cited;
  for (const ObjectKey& key : keys) {
    auto found = std::find_if(objects.begin(), objects.end(), [&](const ReasoningObject& o) { return o.key == key; });
    if (found != objects.end()) cited.emplace_back(key, found->text);
  }
  return cited;
}

std::optional<RejectionReason> verify_answer(models::CompletionBackend& backend, const std::string& question,
                                             const std::string& answer, const std::vector<ObjectKey>& parsed_keys,
                                             const std::vector<std::string>& cited_ids,
                                             const std::set<ObjectKey>& shown_keys,
                                             const std::vector<ReasoningObject>& objects) {
  if (cited_ids.empty()) return RejectionReason::NoCitation;
  // Reached only when ids were cited but none of them parsed. If just some failed to parse, the
  // answer goes on and is rejected further down as DanglingCitation.
  if (parsed_keys.empty()) return RejectionReason::UnparseableCitation;
  if (ranking::trim_space(answer).empty()) return RejectionReason::EmptyAnswer;
  if (!has_letter_or_digit(answer)) return RejectionReason::NonTextualAnswer;
  if (is_hedged_non_answer(answer)) return RejectionReason::HedgedNonAnswer;
  // From here on each parsed key is known to be among the shown ones, and the texts can be looked
  // up.
  if (!all_parse_and_shown(parsed_keys, cited_ids, shown_keys)) return RejectionReason::DanglingCitation;
  const std::vector<CitedObject> cited = cited_objects(parsed_keys, objects);
  if (!lexical_floor(answer, cited)) return RejectionReason::NoSharedContent;
  return verdict(check_groundedness(backend, question, answer, cited));
}

std::optional<RejectionReason> verify_conflict(models::CompletionBackend& backend, const std::string& question,
                                               const std::string& summary, const std::vector<ObjectKey>& parsed_keys,
                                               const std::vector<std::string>& cited_ids,
                                               const std::set<ObjectKey>& shown_keys,
                                               const std::vector<ReasoningObject>& objects) {
  // A conflict needs two sides, so a single parsed key counts as no citation, even when two ids
  // were cited and one of them did not parse. This test comes before the dangling check, which
  // would otherwise claim that case.
  if (cited_ids.empty() || parsed_keys.size() == 1) return RejectionReason::NoCitation;
  if (parsed_keys.empty()) return RejectionReason::UnparseableCitation;
  if (!all_parse_and_shown(parsed_keys, cited_ids, shown_keys)) return RejectionReason::DanglingCitation;
  // Counts distinct keys: the same object cited twice gives 1 and is rejected, while three
  // citations of two objects give 2 and pass.
  if (std::set<ObjectKey>(parsed_keys.begin(), parsed_keys.end()).size() < 2) {
    return RejectionReason::DuplicateConflictCitation;
  }
  const std::vector<CitedObject> cited = cited_objects(parsed_keys, objects);
  if (!lexical_floor(summary, cited)) return RejectionReason::NoSharedContent;
  return verdict(groundedness_check_conflict(backend, question, summary, cited));
}

// With the prompted judgement switched on, both checks must accept: its rejection or error ends
// here, and its approval still leaves the final word to groundedness_fast. Switched off,
// groundedness_fast decides alone.
Result<bool, CompletionError> check_groundedness(models::CompletionBackend& backend, const std::string& question,
                                                 const std::string& answer, const std::vector<CitedObject>& cited) {
  if (cited.empty()) return true;
  if (groundedness_use_qwen()) {
    TQ_ASSIGN_OR_RETURN(const bool grounded, groundedness_check_answer(backend, question, answer, cited));
    if (!grounded) return false;
  }
  return backend.groundedness_fast(question, answer, as_pairs(cited));
}

// Runs the prompted judgement without looking at the switch, which check_groundedness tests before
// calling. A rejection is logged with the judge's reasoning, because the caller receives only a
// bool.
Result<bool, CompletionError> groundedness_check_answer(models::CompletionBackend& backend,
                                                        const std::string& question, const std::string& answer,
                                                        const std::vector<CitedObject>& cited) {
  if (cited.empty()) return true;
  std::string prompt(prompt::kSystem);
  prompt += "\n\nQuestion: " + question;
  prompt += "\n\nA reasoning pass produced this answer to the question above:\n" + answer;
  prompt += cited_block(cited);
  prompt.append(prompt::kGroundednessAnswerClose);
  TQ_ASSIGN_OR_RETURN(records::GroundednessCompletion judged, judge(backend, prompt));
  if (judged.grounded) return true;
  log_rejected_judgement("GROUNDEDNESS_REJECTED", question, "answer", answer, judged.reasoning);
  return false;
}

// The counterpart for conflicts, holding both stages in one function: unlike
// groundedness_check_answer, it tests the switch itself and goes on to groundedness_fast. A
// rejection by the prompted judgement returns before that second stage.
Result<bool, CompletionError> groundedness_check_conflict(models::CompletionBackend& backend,
                                                          const std::string& question, const std::string& summary,
                                                          const std::vector<CitedObject>& cited) {
  if (cited.empty()) return true;
  if (groundedness_use_qwen()) {
    std::string prompt(prompt::kSystem);
    prompt += "\n\nQuestion: " + question;
    prompt.append(prompt::kGroundednessConflictIntro);
    prompt += summary;
    prompt += cited_block(cited);
    prompt.append(prompt::kGroundednessConflictClose);
    TQ_ASSIGN_OR_RETURN(records::GroundednessCompletion judged, judge(backend, prompt));
    if (!judged.grounded) {
      log_rejected_judgement("GROUNDEDNESS_REJECTED(conflict)", question, "summary", summary, judged.reasoning);
      return false;
    }
  }
  return backend.groundedness_fast(question, summary, as_pairs(cited));
}

// Takes the value as a parameter, so the rule can be used without touching the environment. " TRUE
// " and "1" switch it on; an unrelated word such as "yes" does not.
bool groundedness_use_qwen_from(const std::optional<std::string>& value) {
  return base::read_token(value, {"1"}, base::Trim::kWhiteSpace, base::LetterCase::kExact) ||
         base::read_token(value, {"true"}, base::Trim::kWhiteSpace, base::LetterCase::kIgnoreAscii);
}

bool groundedness_use_qwen() {
  return groundedness_use_qwen_from(base::env_text_now("TAVELQUORN_GROUNDEDNESS_USE_QWEN"));
}

// Without a deadline there is always time. Otherwise the time left must cover the estimated need,
// and exactly enough counts as enough.
bool time_for_groundedness_check(const Deadline& deadline) {
  if (!deadline) return true;
  // Used until five times are recorded, since fewer say little about how slow a judgement can get.
  std::chrono::steady_clock::duration needed = std::chrono::seconds(15);
  {
    Durations& d = durations();
    std::lock_guard lock(d.mutex);
    // Plans for the slowest recent judgement plus a margin: if the slowest of five took 8 seconds,
    // 13 must be left.
    if (d.recent.size() >= 5) needed = *std::max_element(d.recent.begin(), d.recent.end()) + std::chrono::seconds(5);
  }
  const auto now = std::chrono::steady_clock::now();
  // A deadline that has passed counts as zero time left, which is below any need computed above.
  const auto left = *deadline > now ? *deadline - now : std::chrono::steady_clock::duration::zero();
  return left >= needed;
}

void record_groundedness_duration(std::chrono::steady_clock::duration duration) {
  Durations& d = durations();
  std::lock_guard lock(d.mutex);
  d.recent.push_back(duration);
  // Keeps the last 32 times, so one unusually slow judgement stops raising the estimate once 32
  // newer ones have been recorded.
  if (d.recent.size() > 32) d.recent.pop_front();
}

// Forgets the measured times, which puts the estimate back to the fixed 15 seconds until five new
// ones arrive.
void clear_groundedness_durations() {
  Durations& d = durations();
  std::lock_guard lock(d.mutex);
  d.recent.clear();
}

}  // namespace tq::reasoning
