// Document rankings the benchmark makes itself to compare with recall's:
// the exact nearest documents by cosine over the vectors it embedded, and
// reciprocal-rank fusion of two rankings. Pure computation over document ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq::bench::quality {

// Document vectors, each scaled to unit length when added.
class DocumentVectors {
 public:
  void add(uint32_t id, std::vector<float> vector);
  size_t size() const { return ids_.size(); }
  // All document ids, nearest to the query first (ties by id).
  std::vector<uint32_t> nearest_first(const std::vector<float>& query) const;

 private:
  std::vector<uint32_t> ids_;
  std::vector<std::vector<float>> vectors_;
};

// Reciprocal-rank fusion with k = 60 and equal weights over the first
// `depth` entries of each ranking: a document scores 1 / (60 + rank) in each
// ranking that holds it (ranks from 1). Best first; ties by the better rank
// in `first`, then in `second`.
std::vector<uint32_t> fuse_reciprocal_rank(const std::vector<uint32_t>& first, const std::vector<uint32_t>& second,
                                           size_t depth);

}  // namespace tq::bench::quality
