// FtsHits: one word search's hits, scored but put in order only as far as a
// caller reads them. A query of common words hits most of a large store,
// while recall reads only the first few dozen hits in order and the places
// of a few dozen others; sorting every hit for that was most of the search.
// The order and the places are exactly those of the whole sorted list
// (FtsIndex::search): higher score first, then text hash, then key; a
// hit's place is its competition rank, 1 plus the number of hits with a
// higher score.
//
// Reads the index it came from, which must not change while the hits are
// in use (the store's lock keeps it so). Ordering is done on demand and
// kept, so one set of hits is read by one thread at a time.
#pragma once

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

  size_t size() const { return hits_.size(); }
  bool empty() const { return hits_.empty(); }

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

  FtsHits(const FtsIndex& index, std::vector<Hit> hits);
  static Hit hit_for(uint32_t doc, float score, uint64_t text_hash);
  static uint32_t score_order(const Hit& hit) { return static_cast<uint32_t>(hit.high >> 32); }
  static float score_of(const Hit& hit);
  static uint32_t doc_of(const Hit& hit) { return static_cast<uint32_t>(hit.low); }

  // Puts at least the first n hits in order (a run of identical texts cut
  // at n is taken whole).
  void order_first(size_t n) const;
  void sort_scores() const;

  const FtsIndex* index_ = nullptr;
  // [0, ordered_) in the search's order, the rest in no order.
  mutable std::vector<Hit> hits_;
  mutable size_t ordered_ = 0;
  mutable std::vector<KeyScore> first_;  // hits_[0, ordered_) as keys and scores
  // Each document's score order, kNoHit when it is no hit.
  std::vector<uint32_t> order_of_doc_;
  // Every hit's score order ascending, made on the first rank asked for.
  mutable std::vector<uint32_t> sorted_orders_;
};

}  // namespace tq::fts
