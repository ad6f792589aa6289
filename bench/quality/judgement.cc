/*
 * Scores rankings against known answers. judge and KnownItemMean::add walk a ranking once,
 * counting ranks over distinct documents; the sums are divided by the number of queries only when
 * a mean is asked for, and with no queries the mean is all zeros.
 */
#include "quality/judgement.h"

#include <algorithm>
#include <cmath>

namespace tq::bench::quality {

// Example: ranking 7, 3, 7, 9 with 3 and 9 relevant puts them at ranks 2 and 3. Average precision
// is (1/2 + 2/3) / 2 = 0.583, and nDCG is (0.631 + 0.5) / (1 + 0.631) = 0.693.
Figures judge(const std::vector<uint32_t>& ranking, const std::set<uint32_t>& relevant) {
  Figures f;
  // Every figure below divides by something that is zero when nothing is relevant.
  if (relevant.empty()) return f;
  std::set<uint32_t> seen;
  double dcg = 0, precision_sum = 0;
  size_t rank = 0, found = 0;
  for (uint32_t doc : ranking) {
    if (rank == kDepth) break;
    if (!seen.insert(doc).second) continue;
    ++rank;
    if (!relevant.contains(doc)) continue;
    ++found;
    if (rank <= 10) dcg += 1.0 / std::log2(static_cast<double>(rank) + 1.0);
    precision_sum += static_cast<double>(found) / static_cast<double>(rank);
  }
  double ideal = 0;
  for (size_t i = 1; i <= std::min<size_t>(10, relevant.size()); ++i) ideal += 1.0 / std::log2(static_cast<double>(i) + 1.0);
  f.ndcg10 = dcg / ideal;
  f.map = precision_sum / static_cast<double>(relevant.size());
  f.recall100 = static_cast<double>(found) / static_cast<double>(relevant.size());
  return f;
}

void FigureMean::add(const Figures& f) {
  sum_.ndcg10 += f.ndcg10;
  sum_.map += f.map;
  sum_.recall100 += f.recall100;
  ++count_;
}

Figures FigureMean::mean() const {
  if (count_ == 0) return {};
  const double n = static_cast<double>(count_);
  return Figures{sum_.ndcg10 / n, sum_.map / n, sum_.recall100 / n};
}

void KnownItemMean::add(const std::vector<uint32_t>& ranking, uint32_t answer) {
  // Counted before the search, so a query whose answer is missing or below rank 10 still lowers
  // the mean.
  ++count_;
  std::set<uint32_t> seen;
  size_t rank = 0;
  for (uint32_t doc : ranking) {
    if (!seen.insert(doc).second) continue;
    if (++rank > 10) return;
    if (doc != answer) continue;
    sum_.recall1 += rank == 1 ? 1.0 : 0.0;
    sum_.recall10 += 1.0;
    sum_.mrr10 += 1.0 / static_cast<double>(rank);
    return;
  }
}

KnownItemFigures KnownItemMean::mean() const {
  if (count_ == 0) return {};
  const double n = static_cast<double>(count_);
  return KnownItemFigures{sum_.recall1 / n, sum_.recall10 / n, sum_.mrr10 / n};
}

}  // namespace tq::bench::quality
