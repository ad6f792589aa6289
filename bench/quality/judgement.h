// Ranked-retrieval figures over binary judgements: nDCG@10, average
// precision over the first 100 answers, and recall@100, averaged over the
// judged queries. Pure computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace tq::bench::quality {

inline constexpr size_t kDepth = 100;

struct Figures {
  double ndcg10 = 0;
  double map = 0;
  double recall100 = 0;
};

// One query's figures for a ranking (document ids, best first; repeats after
// the first are ignored) against its relevant documents.
Figures judge(const std::vector<uint32_t>& ranking, const std::set<uint32_t>& relevant);

// Sums figures of several queries, then gives their mean.
class FigureMean {
 public:
  void add(const Figures& f);
  Figures mean() const;

 private:
  Figures sum_;
  size_t count_ = 0;
};

}  // namespace tq::bench::quality
