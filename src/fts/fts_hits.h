// FtsHits: one word search's hits, scored but put in order only as far as a
// caller reads them. A query of common words hits most of a large store,
// while recall reads only the first few dozen hits in order and the places
// of a few dozen others; sorting every hit for that was most of the search.
// The order and the places are exactly those of the whole sorted list
// (FtsIndex::search): higher score first, then text hash, then key; a
// hit's place is its competition rank, 1 plus the number of hits with a
// higher score.
//
// Each document's score is kept in one array by document number, and the
// hits are put into buckets of neighbouring scores with one counting pass
// (by each piece of a search cut into pieces, otherwise at the first read),
// so that the first n hits are found by ordering only the best buckets,
// and a rank by counting the hits of the buckets above the hit's and of
// its own bucket only those that score higher.
//
// Reads the index it came from, which must not change while the hits are
// in use (the store's lock keeps it so). Ordering is done on demand and
// kept, so one set of hits is read by one thread at a time.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/object_key.h"
#include "fts/key_score.h"

namespace tq::fts {

class FtsIndex;

class FtsHits {
 public:
  // No hits.
  FtsHits() = default;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The first n hits (all of them when there are fewer) in the search's
  // order. The span lasts until the next call asks for more.
  std::span<const KeyScore> first(size_t n) const;
  // Every hit in order: FtsIndex::search's list.
  std::vector<KeyScore> all() const;

  // The key's competition rank among all hits; none when it is no hit.
  std::optional<uint32_t> rank_of(const ObjectKey& key) const;

  // Orders the first n hits and readies the ranks at once, so that a search
  // run beside another does that work on its own thread.
  void prepare(size_t n) const;

  // The hits of the given keys alone, ordered and ranked among themselves
  // as if no other document had been hit. Keys must be distinct.
  FtsHits restricted_to(std::span<const ObjectKey> keys) const;

 private:
  friend class FtsIndex;

  // Two words that sort as the search orders: the score turned so that
  // ascending means higher and the hash's upper half, then the hash's lower
  // half and the document number (keys break the few ties left, identical
  // texts, once their run is known).
  struct Hit {
    uint64_t high;
    uint64_t low;
    bool operator<(const Hit& other) const { return high != other.high ? high < other.high : low < other.low; }
  };
  static constexpr uint32_t kNoHit = UINT32_MAX;
  static constexpr uint32_t kMostBuckets = 4096;
  // A bucket a rank counts through rather than sorts.
  static constexpr size_t kCountedBucket = 1024;

  // The hits of one range of documents, counted as they are scored.
  struct RangeFigures {
    size_t count = 0;
    uint32_t least = kNoHit;  // best score order
    uint32_t most = 0;        // worst score order
  };

  // Score orders to buckets: [least + b << shift, least + (b + 1) << shift)
  // is bucket b, and orders outside the buckets go to the first or the
  // last. Every order of a bucket comes before every order of a later one,
  // whatever the bounds, so bounds guessed before scoring only make some
  // buckets fuller.
  struct Buckets {
    uint32_t least = 0;
    unsigned shift = 0;
    uint32_t count = 1;
    // Buckets as narrow as orders in [least, most] allow.
    static Buckets spanning(uint32_t least, uint32_t most);
    uint32_t of(uint32_t order) const {
      return order <= least ? 0 : std::min<uint32_t>((order - least) >> shift, count - 1);
    }
  };
  // The hits of one range of documents by bucket: bucket b's are
  // hits[start[b], start[b + 1]), each its score order above its document
  // number.
  struct BucketedRange {
    std::vector<uint32_t> start;
    std::vector<uint64_t> hits;
  };

  // order_of_doc holds each document's score order (kNoHit when it is no
  // hit); figures are those of every range it was filled in. Ranges put in
  // buckets already, in document order, come with the buckets they used;
  // without them the hits are put in buckets when first read.
  FtsHits(const FtsIndex& index, std::vector<uint32_t> order_of_doc, std::span<const RangeFigures> figures);
  FtsHits(const FtsIndex& index, std::vector<uint32_t> order_of_doc, std::span<const RangeFigures> figures,
          Buckets buckets, std::vector<BucketedRange> ranges);
  // A range of documents' scores (0 for no hit: a hit's never is) as score
  // orders, the scores left 0.
  static RangeFigures take_orders(std::span<float> scores, uint32_t* orders);
  // The hits of documents first_doc, first_doc + 1, ... whose score orders
  // are `orders`, by bucket.
  static BucketedRange bucketed(std::span<const uint32_t> orders, uint32_t first_doc, const Buckets& buckets);
  // Higher scores first: their IEEE total-order keys, made unsigned and
  // turned.
  static uint32_t order_of_score(float score) {
    const int32_t bits = std::bit_cast<int32_t>(score);
    const int32_t total_order = bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
    return ~(static_cast<uint32_t>(total_order) ^ 0x80000000u);
  }
  static float score_of_order(uint32_t order);
  static uint32_t score_order(const Hit& hit) { return static_cast<uint32_t>(hit.high >> 32); }
  static uint32_t doc_of(const Hit& hit) { return static_cast<uint32_t>(hit.low); }

  // Puts every hit into its bucket, once, unless the scoring did.
  void fill_buckets() const;
  // Counts every range's hits of each bucket.
  void count_buckets() const;
  // The number of hits in bucket b that score higher than `order`.
  size_t higher_in_bucket(uint32_t b, uint32_t order) const;
  // Puts at least the first n hits in order (a run of identical texts cut
  // at n is taken whole).
  void order_first(size_t n) const;

  const FtsIndex* index_ = nullptr;
  // Each document's score order, kNoHit when it is no hit.
  std::vector<uint32_t> order_of_doc_;
  size_t count_ = 0;
  uint32_t least_ = 0;  // the best hit's score order
  uint32_t most_ = 0;   // the worst's

  mutable Buckets buckets_;
  mutable std::vector<BucketedRange> ranges_;  // in document order
  // The hits of every range in buckets before b.
  mutable std::vector<uint32_t> bucket_start_;
  mutable std::vector<uint32_t> bucket_least_;  // its best score order, kNoHit until asked
  mutable std::vector<uint8_t> bucket_sorted_;  // each range's part ascending
  // The hits of the first buckets_read_ buckets: [0, ordered_) in the
  // search's order, the rest in no order.
  mutable size_t buckets_read_ = 0;
  mutable std::vector<Hit> hits_;
  mutable size_t ordered_ = 0;
  mutable std::vector<KeyScore> first_;  // hits_[0, ordered_) as keys and scores
};

}  // namespace tq::fts
