// The reasoning answer of a recall: when the call asks for `reasoning`, the
// local reasoning model answers from the hits on a thread of its own,
// within what is left of the call's 45-second budget (plus a 10-second
// grace after it is told to stop), one pass per connection at a time. The
// recall body waits for the outcome and fills the reasoning fields of its
// result; a pass that cannot start or does not finish leaves the plain hits
// with `reasoning_unavailable`, never an error. Each pass writes its
// PASS_START, PASS_STILL_DRAINING and PASS_END lines to reasoning.log. The
// worker thread is never stopped from outside: past budget and grace it
// runs on detached and keeps its connection's slot until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "catalogue/recall_results.h"
#include "engine/recall_filter.h"
#include "engine/recall_types.h"
#include "engine/shared_store.h"
#include "handlers/call_context.h"
#include "handlers/recall/reasoning_status.h"
#include "reasoning/reasoning_state.h"

namespace tq::handlers {

// The daemon's reasoning state as the status record reads it.
class ReasoningStateReader final : public ReasoningStateView {
 public:
  explicit ReasoningStateReader(reasoning::ReasoningState& state) : state_(state) {}
  models::ReasoningTier tier() override { return state_.tier(); }
  models::ProvisionState status() override { return state_.status(); }
  bool try_in_progress() override { return state_.is_model_loaded(); }

 private:
  reasoning::ReasoningState& state_;
};

struct ReasoningBudget {
  std::chrono::steady_clock::duration budget = std::chrono::seconds(45);  // from the call's start
  std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
};

// What a pass is given, owned by the pass.
struct RecallReasoningJob {
  std::string query;
  engine::RecallFilter filter;
  std::vector<engine::RecallCandidate> hits;  // those that became `hits`
  std::set<ObjectKey> hidden_partitions;
  std::optional<float> min_relevance;
  uint64_t k = 5;
  bool widen = false;
  bool verify = false;
  std::optional<ObjectKey> partition;  // the single partition searched
  std::chrono::steady_clock::time_point call_started;
};

// Fills `answer`, `cited`, `reasoning_calls`, `partial`, `answer_kind` or
// `reasoning_unavailable`. Blocks until the outcome, the budget's end plus
// grace, or a refusal; call with no store lock held.
void add_reasoning_answer(const CallContext& call, RecallReasoningJob job, catalogue::RecallResult& result,
                          const ReasoningBudget& budget = {});

}  // namespace tq::handlers
