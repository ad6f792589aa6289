// What listing needs beside the filter index, kept current by the same
// steps that keep the filter index (the store's one write path and the
// open): every filter-index key in key order, so that a page starts at its
// cursor and reads only as far as it lists; and counts of the entries by
// where they lie (partition, connector, branch) and by tag, so that a
// listing's total is added up from a few counts instead of walking every
// entry. Totals come from the counts only for filters that narrow by where
// an entry lies and by at most one wanted tag; any other filter is counted
// by its caller walking the filter index. Touches no record.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "engine/filter_entry.h"
#include "engine/ordered_keys.h"
#include "engine/recall_filter.h"

namespace tq::engine {

class ListingIndex {
 public:
  class Counter;

  // The index of a whole filter index, as the open has it.
  static ListingIndex build(const FilterIndex& filters);

  // Adds the counts a Counter made of some entries; the keys come apart,
  // through set_keys. Counters of every stretch of the entries, added in
  // any order, give the counts build gives.
  void add_counts(const Counter& part);
  // Every key of the filter index, ascending and each once.
  void set_keys(OrderedKeys keys) { keys_ = std::move(keys); }

  // An entry entering the filter index, and one leaving it (the entry as it
  // was when added).
  void add(const ObjectKey& key, const FilterEntry& entry);
  void remove(const ObjectKey& key, const FilterEntry& entry);

  // How many entries pass the filter and lie outside the excluded
  // partitions; none when the filter narrows by more than the counts keep.
  std::optional<uint64_t> count(const RecallFilter& filter, const std::set<ObjectKey>& excluded) const;

  // Every key of the filter index, ascending.
  const OrderedKeys& keys() const { return keys_; }

  bool operator==(const ListingIndex& other) const;

 private:
  // Where entries lie: what the filter tests besides tags and dates.
  struct Place {
    ObjectKey partition_id;
    std::optional<std::string> connector_id;
    std::optional<std::string> branch;
    bool operator==(const Place&) const = default;
  };
  struct PlaceHash {
    size_t operator()(const Place& place) const;
  };
  // Entry counts by place number; places with no entries left keep a zero.
  using Counts = std::vector<std::pair<uint32_t, uint64_t>>;

  // What a whole build looked up last: neighbouring entries mostly lie in
  // the same place and carry the same tags, so few of them need hashing.
  struct BuildMemo {
    std::optional<uint32_t> place;
    std::vector<std::pair<const std::string*, Counts*>> tags;  // the most recent last
  };

  uint32_t place_number(const FilterEntry& entry, BuildMemo* memo = nullptr);
  uint32_t number_of(const Place& place);
  // With a memo only while adding the entries of a build (nothing is erased).
  void change(const FilterEntry& entry, bool adding, BuildMemo* memo = nullptr);
  uint64_t sum(const Counts& counts, const RecallFilter& filter, const std::set<ObjectKey>& excluded) const;
  // The counts without zeros, by place rather than by number.
  std::vector<std::pair<std::string, std::vector<std::pair<Place, uint64_t>>>> comparable() const;

  OrderedKeys keys_;
  std::vector<Place> places_;
  std::unordered_map<Place, uint32_t, PlaceHash> place_numbers_;
  Counts all_;
  std::unordered_map<std::string, Counts> by_tag_;
};

// The counts of entries handed one at a time, without their keys: an open
// counts each stretch of its entries on the thread that read them, and
// adds the stretches into one index (ListingIndex::add_counts).
class ListingIndex::Counter {
 public:
  void add(const FilterEntry& entry) { counts_.change(entry, true, &memo_); }

 private:
  friend class ListingIndex;
  ListingIndex counts_;
  BuildMemo memo_;
};

}  // namespace tq::engine
