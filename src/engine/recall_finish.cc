// Finishing a recall from its draft: the ranked or unranked order, the cut
// to k, the date slot over the days the read section took, and the output's
// figures. Reads nothing of the store, so it runs with no lock held.
#include "engine/recall_filter.h"
#include "engine/recall_types.h"

namespace tq::engine {
namespace {

constexpr uint64_t kSlotDayReads = 64;
constexpr int64_t kMsInADay = 86'400'000;

// The day the candidate's own text or tags give, without the store.
std::optional<int64_t> day_of_own_text(const RecallCandidate& c) {
  if (auto day = parse_bracketed_date(c.text)) return day;
  if (auto ms = source_date_from_tags(c.tags)) return static_cast<int64_t>(*ms / kMsInADay);
  return std::nullopt;
}

std::optional<int64_t> day_read_for(const RecallDraft& draft, const ObjectKey& key) {
  const auto it = draft.stored_days.find(key);
  return it != draft.stored_days.end() ? it->second : std::nullopt;
}

}  // namespace

RecallTimings add_timings(const RecallTimings& first, const RecallTimings& later) {
  RecallTimings sum = later;
  sum.vector_us += first.vector_us;
  sum.text_us += first.text_us;
  sum.precise_us += first.precise_us;
  sum.fuse_us += first.fuse_us;
  sum.load_us += first.load_us;
  sum.search_us += first.search_us;
  sum.passes += first.passes;
  return sum;
}

RecallFinish finish_recall(RecallDraft draft, const Result<std::vector<float>, std::string>* answer) {
  RecallFinish finish;
  std::optional<std::vector<RecallCandidate>> ranked;
  if (draft.ask && answer) {
    ranked = ranking::finish_rank(draft.ranking, draft.query, *draft.ask, *answer);
    finish.rerank_failed = !ranked;
  }
  OrderedCandidates ordered;
  if (ranked) {
    if (ranked->size() > draft.k) ranked->resize(static_cast<size_t>(draft.k));
    ordered.result = std::move(*ranked);
    ordered.pool = std::move(draft.ranked_pool);
    ordered.collapsed = draft.ranked_collapsed;
  } else if (draft.unranked) {
    ordered = std::move(*draft.unranked);
  } else {
    return finish;
  }

  // The slot reads at most a budget of first pieces, as a recall under the
  // lock would have: each candidate without a day of its own spends one.
  uint64_t budget = kSlotDayReads;
  const MemoryDayFn day_of = [&](const RecallCandidate& c) -> std::optional<int64_t> {
    if (auto day = day_of_own_text(c)) return day;
    if (budget == 0) return std::nullopt;
    --budget;
    return day_read_for(draft, c.key);
  };
  apply_query_date_slot(ordered.result, ordered.pool, draft.k, draft.query, draft.slot, day_of);

  RecallOutput output;
  output.candidates = std::move(ordered.result);
  output.collapsed_chunks = ordered.collapsed;
  for (const RecallCandidate& c : output.candidates) {
    output.folded_identical += c.folded;
    if (!c.piece || c.piece->index == 0 || day_of_own_text(c)) continue;
    if (std::optional<int64_t> day = day_read_for(draft, c.key)) output.piece_days[c.key] = *day;
  }
  output.timings = draft.timings;
  finish.output = std::move(output);
  return finish;
}

}  // namespace tq::engine
