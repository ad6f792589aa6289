#include "ranking/recall_candidate.h"

#include <algorithm>

#include "ranking/float_order.h"

namespace tq::ranking {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

size_t position_of(const std::vector<RecallCandidate>& list, const ObjectKey& key) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].key == key) return i;
  return kNone;
}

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
  if (taken.size() < 2) return taken;

  const RecallCandidate& nearest = candidates[nearest_of(candidates)];
  size_t nearest_at = position_of(taken, nearest.key);
  if (nearest_at == kNone) {
    nearest_at = farthest_of(taken, kNone);
    taken[nearest_at] = nearest;
  }

  const size_t words = best_by_words(candidates);
  if (words == kNone || position_of(taken, candidates[words].key) != kNone) return taken;
  taken[farthest_of(taken, nearest_at)] = candidates[words];
  return taken;
}

}  // namespace tq::ranking
