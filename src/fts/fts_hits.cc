#include "fts/fts_hits.h"

#include <algorithm>
#include <bit>

#include "fts/fts_index.h"

namespace tq::fts {
namespace {

// The inverse of a float's IEEE total order as a signed integer (which
// order_of_score turns): the mapping is its own inverse, as the sign bit it
// keys on is unchanged.
float float_of_total_order_key(int32_t key) {
  return std::bit_cast<float>(key ^ static_cast<int32_t>(static_cast<uint32_t>(key >> 31) >> 1));
}

}  // namespace

FtsHits::FtsHits(const FtsIndex& index, std::vector<uint32_t> order_of_doc, std::span<const RangeFigures> figures)
    : FtsHits(index, std::move(order_of_doc), figures, Buckets{}, {}) {}

FtsHits::FtsHits(const FtsIndex& index, std::vector<uint32_t> order_of_doc, std::span<const RangeFigures> figures,
                 Buckets buckets, std::vector<BucketedRange> ranges)
    : index_(&index), order_of_doc_(std::move(order_of_doc)), buckets_(buckets), ranges_(std::move(ranges)) {
  uint32_t least = kNoHit, most = 0;
  for (const RangeFigures& range : figures) {
    if (range.count == 0) continue;
    count_ += range.count;
    least = std::min(least, range.least);
    most = std::max(most, range.most);
  }
  if (count_ == 0) return;
  least_ = least;
  most_ = most;
  if (!ranges_.empty()) count_buckets();
}

FtsHits::Buckets FtsHits::Buckets::spanning(uint32_t least, uint32_t most) {
  // As narrow as the spread allows: few hits share a bucket, so a rank
  // looks at only a handful of them.
  Buckets buckets;
  buckets.least = least;
  const uint32_t spread = most > least ? most - least : 0;
  while ((spread >> buckets.shift) >= kMostBuckets) ++buckets.shift;
  buckets.count = (spread >> buckets.shift) + 1;
  return buckets;
}

float FtsHits::score_of_order(uint32_t order) {
  return float_of_total_order_key(static_cast<int32_t>(~order ^ 0x80000000u));
}

FtsHits::RangeFigures FtsHits::take_orders(std::span<float> scores, uint32_t* orders) {
  RangeFigures figures;
  uint32_t least = kNoHit, most = 0;
  size_t count = 0;
  for (size_t i = 0; i < scores.size(); ++i) {
    const float score = scores[i];
    scores[i] = 0.0f;
    const bool hit = score != 0.0f;
    const uint32_t order = hit ? order_of_score(score) : kNoHit;
    orders[i] = order;
    count += hit;
    least = std::min(least, order);
    most = std::max(most, hit ? order : 0);
  }
  figures.count = count;
  figures.least = least;
  figures.most = most;
  return figures;
}

FtsHits::BucketedRange FtsHits::bucketed(std::span<const uint32_t> orders, uint32_t first_doc,
                                          const Buckets& buckets) {
  BucketedRange range;
  range.start.assign(buckets.count + 1, 0);
  uint32_t* start = range.start.data();
  for (uint32_t order : orders)
    if (order != kNoHit) ++start[buckets.of(order) + 1];
  for (uint32_t b = 1; b <= buckets.count; ++b) start[b] += start[b - 1];
  std::vector<uint32_t> next(range.start.begin(), range.start.end() - 1);
  range.hits.resize(start[buckets.count]);
  uint64_t* hits = range.hits.data();
  uint32_t* place = next.data();
  for (size_t i = 0; i < orders.size(); ++i) {
    const uint32_t order = orders[i];
    if (order != kNoHit) hits[place[buckets.of(order)]++] = static_cast<uint64_t>(order) << 32 | (first_doc + i);
  }
  return range;
}

void FtsHits::fill_buckets() const {
  if (count_ == 0 || !bucket_start_.empty()) return;
  buckets_ = Buckets::spanning(least_, most_);
  ranges_.push_back(bucketed(order_of_doc_, 0, buckets_));
  count_buckets();
}

void FtsHits::count_buckets() const {
  const uint32_t buckets = buckets_.count;
  bucket_start_.assign(buckets + 1, 0);
  for (const BucketedRange& range : ranges_)
    for (uint32_t b = 0; b < buckets; ++b) bucket_start_[b + 1] += range.start[b + 1] - range.start[b];
  for (uint32_t b = 1; b <= buckets; ++b) bucket_start_[b] += bucket_start_[b - 1];
  bucket_least_.assign(buckets, kNoHit);
  bucket_sorted_.assign(buckets, 0);
}

size_t FtsHits::higher_in_bucket(uint32_t b, uint32_t order) const {
  // Most hits share their score with many others (the same words, the same
  // length), which fill a bucket alone, or sit in a small bucket, counted
  // through; only a large bucket of several scores is sorted.
  uint32_t& least = bucket_least_[b];
  if (least == kNoHit)
    for (const BucketedRange& range : ranges_)
      for (uint32_t i = range.start[b]; i < range.start[b + 1]; ++i)
        least = std::min(least, static_cast<uint32_t>(range.hits[i] >> 32));
  if (order == least) return 0;
  const uint64_t below = static_cast<uint64_t>(order) << 32;
  const bool sort = bucket_sorted_[b] || bucket_start_[b + 1] - bucket_start_[b] > kCountedBucket;
  size_t higher = 0;
  for (BucketedRange& range : ranges_) {
    const auto begin = range.hits.begin() + range.start[b];
    const auto end = range.hits.begin() + range.start[b + 1];
    if (!sort) {
      higher += static_cast<size_t>(std::count_if(begin, end, [below](uint64_t hit) { return hit < below; }));
      continue;
    }
    if (!bucket_sorted_[b]) std::sort(begin, end);
    higher += static_cast<size_t>(std::lower_bound(begin, end, below) - begin);
  }
  if (sort) bucket_sorted_[b] = 1;
  return higher;
}

void FtsHits::order_first(size_t n) const {
  n = std::min(n, count_);
  if (n <= ordered_) return;
  fill_buckets();
  const auto& docs = index_->docs_;
  // Every hit of a bucket not yet read comes after every hit of one read,
  // so the first n are among the buckets read once these hold n.
  while (hits_.size() < n) {
    const size_t b = buckets_read_++;
    for (const BucketedRange& range : ranges_) {
      for (uint32_t i = range.start[b]; i < range.start[b + 1]; ++i) {
        const uint32_t doc = static_cast<uint32_t>(range.hits[i]);
        const uint64_t hash = docs[doc].text_hash;
        hits_.push_back(Hit{range.hits[i] >> 32 << 32 | hash >> 32, hash << 32 | doc});
      }
    }
  }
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
  // comes into play among hits. Identical texts share a bucket, so the
  // whole run has been read.
  const auto same_text = [](const Hit& a, const Hit& b) { return a.high == b.high && (a.low >> 32) == (b.low >> 32); };
  size_t end = n;
  if (n < hits_.size()) {
    const Hit last = hits_[n - 1];
    for (size_t i = n; i < hits_.size(); ++i)
      if (same_text(hits_[i], last)) std::swap(hits_[i], hits_[end++]);
  }
  for (size_t i = ordered_; i < end;) {
    size_t run_end = i + 1;
    while (run_end < end && same_text(hits_[i], hits_[run_end])) ++run_end;
    if (run_end - i > 1)
      std::sort(hits_.begin() + static_cast<std::ptrdiff_t>(i), hits_.begin() + static_cast<std::ptrdiff_t>(run_end),
                [&](const Hit& a, const Hit& b) { return docs[doc_of(a)].key < docs[doc_of(b)].key; });
    i = run_end;
  }
  first_.reserve(end);
  for (size_t i = ordered_; i < end; ++i)
    first_.push_back(KeyScore{docs[doc_of(hits_[i])].key, score_of_order(score_order(hits_[i]))});
  ordered_ = end;
}

std::span<const KeyScore> FtsHits::first(size_t n) const {
  order_first(n);
  return std::span<const KeyScore>(first_.data(), std::min(n, first_.size()));
}

std::vector<KeyScore> FtsHits::all() const {
  const std::span<const KeyScore> hits = first(count_);
  return std::vector<KeyScore>(hits.begin(), hits.end());
}

void FtsHits::prepare(size_t n) const {
  fill_buckets();
  order_first(n);
}

std::optional<uint32_t> FtsHits::rank_of(const ObjectKey& key) const {
  if (!index_) return std::nullopt;
  const std::optional<uint32_t> doc = index_->doc_of_.find(key);
  if (!doc) return std::nullopt;
  const uint32_t order = order_of_doc_[*doc];
  if (order == kNoHit) return std::nullopt;
  fill_buckets();
  // The hits of the buckets before this one all score higher; within it,
  // those of a smaller score order.
  const uint32_t b = buckets_.of(order);
  return bucket_start_[b] + static_cast<uint32_t>(higher_in_bucket(b, order)) + 1;
}

FtsHits FtsHits::restricted_to(std::span<const ObjectKey> keys) const {
  if (!index_) return {};
  std::vector<uint32_t> kept(order_of_doc_.size(), kNoHit);
  RangeFigures figures;
  for (const ObjectKey& key : keys) {
    const std::optional<uint32_t> doc = index_->doc_of_.find(key);
    if (!doc || order_of_doc_[*doc] == kNoHit) continue;
    const uint32_t order = order_of_doc_[*doc];
    kept[*doc] = order;
    ++figures.count;
    figures.least = std::min(figures.least, order);
    figures.most = std::max(figures.most, order);
  }
  return FtsHits(*index_, std::move(kept), std::span<const RangeFigures>(&figures, 1));
}

}  // namespace tq::fts
