#include "fts/fts_hits.h"

#include <algorithm>
#include <array>
#include <bit>

#include "fts/fts_index.h"

namespace tq::fts {
namespace {

// A float's IEEE total order as a signed integer.
int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

float float_of_total_order_key(int32_t key) {
  // The mapping is its own inverse: the sign bit it keys on is unchanged.
  return std::bit_cast<float>(key ^ static_cast<int32_t>(static_cast<uint32_t>(key >> 31) >> 1));
}

// Ascending order of unsigned 32-bit values, a byte-sized digit per pass
// with the passes that all values agree on skipped: the hits of one search
// are many, and the comparison sort of them was what this replaces.
void radix_sort(std::vector<uint32_t>& values) {
  std::vector<uint32_t> spare(values.size());
  for (unsigned shift = 0; shift < 32; shift += 8) {
    std::array<size_t, 257> start{};
    for (uint32_t v : values) ++start[((v >> shift) & 0xFF) + 1];
    if (std::find(start.begin() + 1, start.end(), values.size()) != start.end()) continue;
    for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    for (uint32_t v : values) spare[start[(v >> shift) & 0xFF]++] = v;
    values.swap(spare);
  }
}

}  // namespace

FtsHits::FtsHits(const FtsIndex& index, std::vector<Hit> hits)
    : index_(&index), hits_(std::move(hits)), order_of_doc_(index.docs_.size(), kNoHit) {
  for (const Hit& hit : hits_) order_of_doc_[doc_of(hit)] = score_order(hit);
}

FtsHits::Hit FtsHits::hit_for(uint32_t doc, float score, uint64_t text_hash) {
  // Higher scores first: their total-order keys, made unsigned and turned.
  const uint32_t ascending = static_cast<uint32_t>(total_order_key(score)) ^ 0x80000000u;
  return Hit{static_cast<uint64_t>(~ascending) << 32 | text_hash >> 32, text_hash << 32 | doc};
}

float FtsHits::score_of(const Hit& hit) {
  const uint32_t ascending = ~score_order(hit);
  return float_of_total_order_key(static_cast<int32_t>(ascending ^ 0x80000000u));
}

void FtsHits::order_first(size_t n) const {
  n = std::min(n, hits_.size());
  if (n <= ordered_) return;
  const auto from = hits_.begin() + static_cast<std::ptrdiff_t>(ordered_);
  // Most of the rest wanted: one sort of all of it is cheaper than a heap.
  if (2 * (n - ordered_) >= hits_.size() - ordered_) n = hits_.size();
  const auto to = hits_.begin() + static_cast<std::ptrdiff_t>(n);
  if (n == hits_.size()) {
    std::sort(from, hits_.end());
  } else {
    std::partial_sort(from, to, hits_.end());
  }
  // Identical texts (one score, one hash) go by key, which the two words
  // leave out: a run cut at n is taken whole, then each run is put in key
  // order. Every document has its text's hash, so "no hash first" never
  // comes into play among hits.
  const auto same_text = [](const Hit& a, const Hit& b) { return a.high == b.high && (a.low >> 32) == (b.low >> 32); };
  size_t end = n;
  if (n < hits_.size()) {
    const Hit last = hits_[n - 1];
    for (size_t i = n; i < hits_.size(); ++i)
      if (same_text(hits_[i], last)) std::swap(hits_[i], hits_[end++]);
  }
  const auto& docs = index_->docs_;
  for (size_t i = ordered_; i < end;) {
    size_t run_end = i + 1;
    while (run_end < end && same_text(hits_[i], hits_[run_end])) ++run_end;
    if (run_end - i > 1)
      std::sort(hits_.begin() + static_cast<std::ptrdiff_t>(i), hits_.begin() + static_cast<std::ptrdiff_t>(run_end),
                [&](const Hit& a, const Hit& b) { return docs[doc_of(a)].key < docs[doc_of(b)].key; });
    i = run_end;
  }
  first_.reserve(end);
  for (size_t i = ordered_; i < end; ++i) first_.push_back(KeyScore{docs[doc_of(hits_[i])].key, score_of(hits_[i])});
  ordered_ = end;
}

std::span<const KeyScore> FtsHits::first(size_t n) const {
  order_first(n);
  return std::span<const KeyScore>(first_.data(), std::min(n, first_.size()));
}

std::vector<KeyScore> FtsHits::all() const {
  const std::span<const KeyScore> hits = first(hits_.size());
  return std::vector<KeyScore>(hits.begin(), hits.end());
}

void FtsHits::sort_scores() const {
  if (sorted_orders_.size() == hits_.size()) return;
  sorted_orders_.clear();
  sorted_orders_.reserve(hits_.size());
  for (const Hit& hit : hits_) sorted_orders_.push_back(score_order(hit));
  radix_sort(sorted_orders_);
}

void FtsHits::prepare(size_t n) const {
  order_first(n);
  sort_scores();
}

std::optional<uint32_t> FtsHits::rank_of(const ObjectKey& key) const {
  if (!index_) return std::nullopt;
  const std::optional<uint32_t> doc = index_->doc_of_.find(key);
  if (!doc) return std::nullopt;
  const uint32_t order = order_of_doc_[*doc];
  if (order == kNoHit) return std::nullopt;
  sort_scores();
  const auto higher = std::lower_bound(sorted_orders_.begin(), sorted_orders_.end(), order);
  return static_cast<uint32_t>(higher - sorted_orders_.begin()) + 1;
}

FtsHits FtsHits::restricted_to(std::span<const ObjectKey> keys) const {
  if (!index_) return {};
  std::vector<Hit> kept;
  for (const ObjectKey& key : keys) {
    const std::optional<uint32_t> doc = index_->doc_of_.find(key);
    if (!doc || order_of_doc_[*doc] == kNoHit) continue;
    const uint32_t d = *doc;
    const auto& document = index_->docs_[d];
    kept.push_back(Hit{static_cast<uint64_t>(order_of_doc_[d]) << 32 | document.text_hash >> 32,
                       document.text_hash << 32 | d});
  }
  return FtsHits(*index_, std::move(kept));
}

}  // namespace tq::fts
