/*
 * Builds two kinds of document ranking as plain lists of ids, best first. The vector ranking
 * scales document vectors as they are added and the query when it is asked, so a dot product is
 * their cosine, and then sorts every stored document. The fusion reads just the order of its two
 * input lists. Both sorts end on the document id, so equal scores still give a repeatable order.
 */
#include "quality/rankings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace tq::bench::quality {
namespace {

void scale_to_unit(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // An all-zero vector stays as it is, which avoids dividing by zero; its similarity to anything
  // is then 0.
  if (sum <= 0) return;
  const float inverse = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= inverse;
}

}  // namespace

void DocumentVectors::add(uint32_t id, std::vector<float> vector) {
  // Must come before the move into vectors_; ids_ and vectors_ grow together, so one index serves
  // both.
  scale_to_unit(vector);
  ids_.push_back(id);
  vectors_.push_back(std::move(vector));
}

std::vector<uint32_t> DocumentVectors::nearest_first(const std::vector<float>& query) const {
  std::vector<float> q = query;
  scale_to_unit(q);
  std::vector<double> similarity(ids_.size());
  for (size_t i = 0; i < ids_.size(); ++i) {
    const std::vector<float>& v = vectors_[i];
    double dot = 0;
    // If the lengths differ, the components past the shorter vector are ignored.
    for (size_t j = 0; j < std::min(v.size(), q.size()); ++j) dot += static_cast<double>(v[j]) * q[j];
    similarity[i] = dot;
  }
  std::vector<size_t> order(ids_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (similarity[a] != similarity[b]) return similarity[a] > similarity[b];
    return ids_[a] < ids_[b];
  });
  std::vector<uint32_t> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(ids_[i]);
  return out;
}

std::vector<uint32_t> fuse_reciprocal_rank(const std::vector<uint32_t>& first, const std::vector<uint32_t>& second,
                                           size_t depth) {
  constexpr double kK = 60.0;
  // The largest size_t sorts after every real rank, so a tie goes to the document that the ranking
  // holds.
  constexpr size_t kAbsent = std::numeric_limits<size_t>::max();
  struct Entry {
    double score = 0;
    size_t first_rank = kAbsent;
    size_t second_rank = kAbsent;
  };
  std::unordered_map<uint32_t, Entry> entries;
  // The member pointer lets one lambda fill either rank. Ranks 1 and 3 give 1/61 + 1/63 = 0.03227,
  // just ahead of rank 2 twice, 2/62 = 0.03226.
  const auto take = [&](const std::vector<uint32_t>& ranking, size_t Entry::*rank_of) {
    for (size_t i = 0; i < std::min(depth, ranking.size()); ++i) {
      Entry& e = entries[ranking[i]];
      if (e.*rank_of != kAbsent) continue;  // a document met again keeps its first rank
      e.*rank_of = i + 1;
      e.score += 1.0 / (kK + static_cast<double>(i + 1));
    }
  };
  take(first, &Entry::first_rank);
  take(second, &Entry::second_rank);
  std::vector<std::pair<uint32_t, Entry>> list(entries.begin(), entries.end());
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second.score != b.second.score) return a.second.score > b.second.score;
    if (a.second.first_rank != b.second.first_rank) return a.second.first_rank < b.second.first_rank;
    if (a.second.second_rank != b.second.second_rank) return a.second.second_rank < b.second.second_rank;
    return a.first < b.first;
  });
  std::vector<uint32_t> out;
  out.reserve(list.size());
  for (const auto& [id, entry] : list) out.push_back(id);
  return out;
}

}  // namespace tq::bench::quality
