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
    : index_(&index), order_of_doc_(std::move(order_of_doc)) {
  uint32_t least = kNoHit, most = 0;
  for (const RangeFigures& range : figures) {
    if (range.count == 0) continue;
    count_ += range.count;
    least = std::min(least, range.least);
    most = std::max(most, range.most);
  }
  if (count_ != 0) {
    least_ = least;
    most_ = most;
  }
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

void FtsHits::fill_buckets() const {
  if (count_ == 0 || !bucket_start_.empty()) return;
  // Buckets as narrow as the hits' spread of scores allows: few hits share
  // one, so a rank orders only a handful of them.
  const uint32_t spread = most_ - least_;
  unsigned shift = 0;
  while ((spread >> shift) >= kMostBuckets) ++shift;
  shift_ = shift;
  const uint32_t least = least_;
  const size_t buckets = (spread >> shift) + 1;
  bucket_start_.assign(buckets + 1, 0);
  bucket_least_.assign(buckets, kNoHit);
  uint32_t* start = bucket_start_.data();
  uint32_t* bucket_least = bucket_least_.data();
  const uint32_t* orders = order_of_doc_.data();
  const size_t docs = order_of_doc_.size();
  for (size_t d = 0; d < docs; ++d) {
    const uint32_t order = orders[d];
    if (order == kNoHit) continue;
    const uint32_t b = (order - least) >> shift;
    ++start[b + 1];
    bucket_least[b] = std::min(bucket_least[b], order);
  }
  for (size_t b = 1; b <= buckets; ++b) start[b] += start[b - 1];
  std::vector<uint32_t> next(bucket_start_.begin(), bucket_start_.end() - 1);
  by_bucket_.resize(count_);
  uint64_t* placed = by_bucket_.data();
  uint32_t* place = next.data();
  for (size_t d = 0; d < docs; ++d) {
    const uint32_t order = orders[d];
    if (order != kNoHit) placed[place[(order - least) >> shift]++] = static_cast<uint64_t>(order) << 32 | d;
  }
  bucket_sorted_.assign(buckets, 0);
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
    for (uint32_t i = bucket_start_[b]; i < bucket_start_[b + 1]; ++i) {
      const uint32_t doc = static_cast<uint32_t>(by_bucket_[i]);
      const uint64_t hash = docs[doc].text_hash;
      hits_.push_back(Hit{by_bucket_[i] >> 32 << 32 | hash >> 32, hash << 32 | doc});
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
  // those of a smaller score order. Most hits share their score with many
  // others (the same words, the same length), which fill a bucket alone,
  // or sit in a small bucket, counted through; only a large bucket of
  // several scores is sorted.
  const size_t b = bucket_of(order);
  const auto begin = by_bucket_.begin() + bucket_start_[b];
  const auto end = by_bucket_.begin() + bucket_start_[b + 1];
  const uint64_t below = static_cast<uint64_t>(order) << 32;
  size_t higher = 0;
  if (order == bucket_least_[b]) {
    higher = 0;
  } else if (!bucket_sorted_[b] && static_cast<size_t>(end - begin) <= kCountedBucket) {
    higher = static_cast<size_t>(std::count_if(begin, end, [below](uint64_t hit) { return hit < below; }));
  } else {
    if (!bucket_sorted_[b]) {
      std::sort(begin, end);
      bucket_sorted_[b] = 1;
    }
    higher = static_cast<size_t>(std::lower_bound(begin, end, below) - begin);
  }
  return bucket_start_[b] + static_cast<uint32_t>(higher) + 1;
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
