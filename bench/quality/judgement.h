// Ranked-retrieval figures over binary judgements: nDCG@10, average
// precision over the first 100 answers, and recall@100, averaged over the
// judged queries; and the figures of known-item search, where each query has
// one answer: recall@1, recall@10 and the mean reciprocal rank within the
// first 10. Pure computation.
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

// Known-item figures over many queries, each with its one answer.
struct KnownItemFigures {
  double recall1 = 0;
  double recall10 = 0;
  double mrr10 = 0;  // 1 / rank of the answer within the first 10, else 0
};

class KnownItemMean {
 public:
  // One query's ranking (document ids, best first; repeats after the first
  // are ignored).
  void add(const std::vector<uint32_t>& ranking, uint32_t answer);
  KnownItemFigures mean() const;

 private:
  KnownItemFigures sum_;
  size_t count_ = 0;
};

}  // namespace tq::bench::quality
