// The reasoning pass of recall, run on its own thread: it gets the
// reasoning model, turns the recall's hits into objects (optionally widening
// them first), lets the model take up to five steps (expand one object along
// an edge, answer, abstain or report a conflict), forces a final answer when
// the steps are spent, verifies the result, allows one corrected answer, and
// in the two-run mode requires runs over the objects in both orders to
// agree. It ends with one outcome on the job's reply channel and a line in
// the reasoning log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_key.h"
#include "models/channel.h"
#include "models/completion_backend.h"
#include "reasoning/reasoning_object.h"
#include "reasoning/reasoning_state.h"
#include "reasoning/reasoning_store.h"
#include "reasoning/verification.h"

namespace tq::reasoning {

enum class OutcomeKind : uint8_t { Answered = 0, Abstained = 1, Conflict = 2, Unavailable = 3 };

enum class UnavailableReason : uint8_t {
  ModelLoadFailed = 0,
  ModelProvisioning = 1,
  CallBudgetExceeded = 2,
  VerificationFailed = 3,
  Timeout = 4,
  Busy = 5,
  HardwareTooSlow = 6,
  InsufficientBudgetForVerification = 7,
  ContextTooLong = 8,
};
std::string_view unavailable_reason_name(UnavailableReason reason);

struct ReasoningOutcome {
  OutcomeKind kind = OutcomeKind::Unavailable;
  // Answered, Abstained, Conflict: 1 when the result came from the forced
  // final answer; Unavailable: the reason code.
  uint8_t detail = 0;
  uint64_t expand_steps = 0;
  std::string text;               // the answer or the conflict summary
  std::vector<ObjectKey> cited;   // the keys the answer or conflict cites

  bool partial() const { return kind != OutcomeKind::Unavailable && detail == 1; }
  static ReasoningOutcome unavailable(UnavailableReason reason, uint64_t expand_steps = 0);
};

// Which memories the pass may show besides the hits it was given.
struct VisibilityRules {
  std::optional<ObjectKey> bound_partition;   // the partition the recall is bound to
  std::set<ObjectKey> hidden_partitions;      // partitions the recall did not search
  std::set<ObjectKey> excluded_keys;          // keys that must not be loaded
  std::vector<std::string> excluded_tags;     // objects carrying one of these are not loaded
};

struct ReasoningPassJob {
  std::string query;
  std::vector<ReasoningHit> hits;  // in the recall's order
  std::chrono::steady_clock::duration budget{};
  bool widen = false;
  bool verify = false;
  std::optional<float> min_relevance;
  VisibilityRules visibility;
  std::shared_ptr<ReasoningStore> store;
  std::shared_ptr<ReasoningState> state;
  std::optional<ReasoningRunGuard> run_guard;
  // The flag the pass's model calls watch, kept by whoever waits for the
  // outcome so that it can stop this pass and no other; none: a fresh one.
  models::CancelFlag cancel;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  uint64_t trace = 0;
  models::OneShot<ReasoningOutcome>::Sender reply;
};

void run_reasoning_pass(ReasoningPassJob job);

// The memory behind a key when the pass may show it: live (not forgotten),
// not pending, outside the hidden partitions, in the bound partition when
// there is one, not an excluded key and carrying no excluded tag. A shown
// memory's read is recorded.
std::optional<ranking::MemoryObject> load_reasoning_candidate(ReasoningStoreHold& hold, const ObjectKey& key,
                                                              const VisibilityRules& rules);
// The same with the store taken from this plain thread for this one lookup
// and let go before it returns.
std::optional<ranking::MemoryObject> with_store_blocking(ReasoningStore& store, const ObjectKey& key,
                                                         const VisibilityRules& rules);

// The hits widened by up to three phrasings of the question and one hop
// along "supports", "derived_from" and "related_to" edges; at most 50
// objects, nearest first.
std::vector<ReasoningObject> widen_query(const std::string& query, const std::vector<ReasoningHit>& hits,
                                         models::CompletionBackend& backend, ReasoningStore& store,
                                         std::optional<float> min_relevance, const VisibilityRules& rules);

// The step loop with verification, at most five expand steps.
ReasoningOutcome run_reasoning_steps(const std::string& query, std::vector<ReasoningObject> objects,
                                     models::CompletionBackend& backend, ReasoningStore& store,
                                     const VisibilityRules& rules, const Deadline& deadline);
// Two runs of the step loop, each with its own five expand steps, over the
// objects that fit the prompt, in their order and then in the other order,
// combined: the first run's result when both agree. Its expand steps are
// both runs' together.
ReasoningOutcome answer_with_agreement(const std::string& query, std::vector<ReasoningObject> objects,
                                       models::CompletionBackend& backend, ReasoningStore& store,
                                       const VisibilityRules& rules, const Deadline& deadline);

}  // namespace tq::reasoning
