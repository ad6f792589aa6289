/*
 * Cuts a fused list to k places by swapping each search leg's best candidate into it, and
 * predicts, for a list whose candidates must first be read, which positions that cut could touch.
 * The two public functions depend on the same tie rules: the earliest candidate wins on equal
 * distance and on equal word rank. A change to nearest_of or best_by_words therefore has to be
 * matched by the stable sorts in admitted_the_cut_takes. That function returns positions only, so
 * the cut itself still has to run over them.
 */
#include "ranking/recall_candidate.h"

#include <algorithm>

#include "ranking/float_order.h"

namespace tq::ranking {

namespace {

// The largest size_t, which no list index reaches; passed as `spared` it makes farthest_of
// consider every place.
constexpr size_t kNone = static_cast<size_t>(-1);

size_t position_of(const std::vector<RecallCandidate>& list, const ObjectKey& key) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].key == key) return i;
  return kNone;
}

// The strict comparison keeps the earliest on ties. An empty list gives 0, which is no valid
// index, so callers need at least one candidate.
size_t nearest_of(const std::vector<RecallCandidate>& candidates) {
  size_t nearest = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    if (total_less(candidates[i].distance, candidates[nearest].distance)) nearest = i;
  }
  return nearest;
}

size_t best_by_words(const std::vector<RecallCandidate>& candidates) {
  size_t best = kNone;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint32_t rank = candidates[i].text_rank;
    // Rank 0 has to be skipped or it would beat rank 1: ranks 0, 3, 1, 1 give index 2.
    if (rank != 0 && (best == kNone || rank < candidates[best].text_rank)) best = i;
  }
  return best;
}

// The taken candidate with the largest distance (the latest on equal
// distances), passing over the place `spared`.
size_t farthest_of(const std::vector<RecallCandidate>& taken, size_t spared) {
  size_t farthest = kNone;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i == spared) continue;
    if (farthest == kNone || !total_less(taken[i].distance, taken[farthest].distance)) farthest = i;
  }
  return farthest;
}

}  // namespace

std::vector<RecallCandidate> take_with_nearest(const std::vector<RecallCandidate>& candidates, size_t k) {
  const size_t n = std::min(k, candidates.size());
  std::vector<RecallCandidate> taken(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
  // Covers k = 0 and an empty list too, and ensures the second swap has a place left besides the
  // spared one.
  if (taken.size() < 2) return taken;

  const RecallCandidate& nearest = candidates[nearest_of(candidates)];
  size_t nearest_at = position_of(taken, nearest.key);
  // With distances 0.5, 0.9, 0.7, 0.1 and k = 3, the last candidate takes the place of 0.9, giving
  // 0.5, 0.1, 0.7.
  if (nearest_at == kNone) {
    nearest_at = farthest_of(taken, kNone);
    taken[nearest_at] = nearest;
  }

  const size_t words = best_by_words(candidates);
  if (words == kNone || position_of(taken, candidates[words].key) != kNone) return taken;
  // Sparing nearest_at keeps this swap from undoing the first; in the example above, 0.7 would go.
  taken[farthest_of(taken, nearest_at)] = candidates[words];
  return taken;
}

EngineResult<std::vector<size_t>> admitted_the_cut_takes(std::span<const CutPlace> fused, size_t k,
                                                         const std::function<EngineResult<bool>(size_t)>& admit) {
  enum class Known : uint8_t { kUnread, kAdmitted, kRefused };
  // Remembers each verdict, since the three walks below can reach the same position more than
  // once.
  std::vector<Known> known(fused.size(), Known::kUnread);
  const auto admitted_at = [&](size_t i) -> EngineResult<bool> {
    if (known[i] == Known::kUnread) {
      TQ_ASSIGN_OR_RETURN(const bool in, admit(i));
      known[i] = in ? Known::kAdmitted : Known::kRefused;
    }
    return known[i] == Known::kAdmitted;
  };

  std::vector<size_t> out;
  for (size_t i = 0; i < fused.size() && out.size() < k; ++i) {
    TQ_ASSIGN_OR_RETURN(const bool in, admitted_at(i));
    if (in) out.push_back(i);
  }
  // Fewer than k admitted: every candidate has been read. One taken: no swap.
  if (out.size() < k || k < 2) return out;

  // The first admitted in each order is what nearest_of and best_by_words
  // find over the admitted list: the earliest of the smallest.
  const auto first_admitted = [&](std::vector<size_t> order) -> EngineResult<std::optional<size_t>> {
    for (size_t i : order) {
      TQ_ASSIGN_OR_RETURN(const bool in, admitted_at(i));
      if (in) return std::optional<size_t>(i);
    }
    return std::optional<size_t>();
  };
  std::vector<size_t> by_distance(fused.size());
  for (size_t i = 0; i < fused.size(); ++i) by_distance[i] = i;
  // Positions start ascending, so stability leaves equal distances in fused order, as nearest_of
  // would pick them.
  std::stable_sort(by_distance.begin(), by_distance.end(),
                   [&](size_t a, size_t b) { return total_less(fused[a].distance, fused[b].distance); });
  std::vector<size_t> by_words;
  for (size_t i = 0; i < fused.size(); ++i)
    if (fused[i].text_rank != 0) by_words.push_back(i);
  std::stable_sort(by_words.begin(), by_words.end(),
                   [&](size_t a, size_t b) { return fused[a].text_rank < fused[b].text_rank; });
  for (const std::vector<size_t>* order : {&by_distance, &by_words}) {
    TQ_ASSIGN_OR_RETURN(const std::optional<size_t> best, first_admitted(*order));
    if (best) out.push_back(*best);
  }
  // A leg's best may already be among the first k: 0, 2 plus 5 and 2 becomes 0, 2, 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tq::ranking
