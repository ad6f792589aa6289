// Verification of the reasoning model's last step before it is reported:
// structural and lexical checks of the citations and the text, the hedge
// test, and the groundedness judgement (the backend's fast test, after the
// model's own judgement when TAVELQUORN_GROUNDEDNESS_USE_QWEN is on). Keeps
// the process-wide durations of recent judgements, from which a pass decides
// whether enough time is left to verify.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "models/completion_backend.h"
#include "reasoning/reasoning_object.h"

namespace tq::reasoning {

enum class RejectionReason : uint8_t {
  NoCitation = 0,
  UnparseableCitation = 1,
  EmptyAnswer = 2,
  NonTextualAnswer = 3,
  DanglingCitation = 4,
  NoSharedContent = 5,
  NotGrounded = 6,
  GroundednessCheckErrored = 7,
  VerificationCancelledDeadline = 8,
  HedgedNonAnswer = 9,
  DuplicateConflictCitation = 10,
};

// "no_citation", ..., "duplicate_conflict_citation".
std::string_view rejection_name(RejectionReason reason);
// The check stage: "referential", "lexical_floor", "groundedness" or "hedge".
std::string_view rejection_stage(RejectionReason reason);

// (key, shown text) of a cited object.
using CitedObject = std::pair<ObjectKey, std::string>;

// None: accepted.
std::optional<RejectionReason> verify_answer(models::CompletionBackend& backend, const std::string& question,
                                             const std::string& answer, const std::vector<ObjectKey>& parsed_keys,
                                             const std::vector<std::string>& cited_ids,
                                             const std::set<ObjectKey>& shown_keys,
                                             const std::vector<ReasoningObject>& objects);
std::optional<RejectionReason> verify_conflict(models::CompletionBackend& backend, const std::string& question,
                                               const std::string& summary, const std::vector<ObjectKey>& parsed_keys,
                                               const std::vector<std::string>& cited_ids,
                                               const std::set<ObjectKey>& shown_keys,
                                               const std::vector<ReasoningObject>& objects);

// Whether the answer's first sentence says the information is not there.
bool is_hedged_non_answer(std::string_view answer);
// The text's content terms (letter-and-digit runs of 4 bytes or more,
// lower-cased, stop and comparison words dropped), in text order.
std::vector<std::string> content_terms(std::string_view text);
// Passes when the text has no content terms or one occurs in a cited text.
bool lexical_floor(std::string_view text, const std::vector<CitedObject>& cited);
// For each key, the first shown object with that key.
std::vector<CitedObject> cited_objects(const std::vector<ObjectKey>& keys, const std::vector<ReasoningObject>& objects);

Result<bool, models::CompletionError> check_groundedness(models::CompletionBackend& backend,
                                                         const std::string& question, const std::string& answer,
                                                         const std::vector<CitedObject>& cited);
Result<bool, models::CompletionError> groundedness_check_answer(models::CompletionBackend& backend,
                                                                const std::string& question,
                                                                const std::string& answer,
                                                                const std::vector<CitedObject>& cited);
Result<bool, models::CompletionError> groundedness_check_conflict(models::CompletionBackend& backend,
                                                                  const std::string& question,
                                                                  const std::string& summary,
                                                                  const std::vector<CitedObject>& cited);

// TAVELQUORN_GROUNDEDNESS_USE_QWEN, read at every call, so that a switch
// flipped under a running daemon takes effect at its next check: "1", or
// "true" in any ASCII case, after trimming; unset or not text is off.
bool groundedness_use_qwen();
bool groundedness_use_qwen_from(const std::optional<std::string>& value);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// True without a deadline; otherwise whether the time left is at least the
// longest of the last 32 judgements plus 5 s (15 s until 5 are recorded).
bool time_for_groundedness_check(const Deadline& deadline);
void record_groundedness_duration(std::chrono::steady_clock::duration duration);
// Forgets the recorded durations (tests).
void clear_groundedness_durations();

}  // namespace tq::reasoning
