// The key index: for every key, where its newest record lies, which write
// group wrote it, its record type and whether it is a tombstone. Rebuilt at
// every open from a checkpoint and the log; never written by itself (the
// checkpoint writer copies its entries). No lock of its own: the store lock
// orders every change. It carries a shared handle to the per-segment
// classification of forgotten records (segment_stats_cache.h), which has its
// own mutex. Also the group index's one shared operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hash_room.h"
#include "base/object_key.h"
#include "store/record.h"
#include "store/segment_stats_cache.h"

namespace tq::store {

struct IndexEntry {
  uint64_t lsn = 0;
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint8_t record_type = 0;
  bool deleted = false;

  bool operator==(const IndexEntry&) const = default;
};

bool is_zero_key(const ObjectKey& key);

// What one key index looked like at a moment: which index (a copy is
// another one) and how many changes it had had. A pass that saw a stamp and
// finds it again knows that nothing in that index has changed meanwhile.
struct IndexStamp {
  uint64_t index_id = 0;
  uint64_t changes = 0;

  bool operator==(const IndexStamp&) const = default;
};

// The stamp a key index keeps: copying or assigning it gives a new index id.
class ChangeStamp {
 public:
  ChangeStamp() : value_{next_index_id(), 0} {}
  ChangeStamp(const ChangeStamp&) : ChangeStamp() {}
  ChangeStamp& operator=(const ChangeStamp&) {
    value_ = IndexStamp{next_index_id(), 0};
    return *this;
  }
  const IndexStamp& value() const { return value_; }
  void advance() { ++value_.changes; }

 private:
  static uint64_t next_index_id();
  IndexStamp value_;
};

// One member of a write group found by the log scan, as the index needs it.
struct ReplayedMember {
  ObjectKey key;
  uint64_t lsn = 0;
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint8_t record_type = 0;
  bool deleted = false;
};

class KeyIndex {
 public:
  using Map = std::unordered_map<ObjectKey, IndexEntry, ObjectKeyHash>;

  std::optional<IndexEntry> get(const ObjectKey& key) const;
  // Entries whose deleted flag is clear; kept up to date by every change, as
  // every recall asks for it.
  uint64_t live_count() const { return live_; }
  // Live memory objects (record type 1).
  uint64_t live_object_count() const;
  // The keys whose entry is a live partition record, in key order: kept by
  // every change, so that a name lookup reads the few partitions instead
  // of walking every entry.
  const std::set<ObjectKey>& live_partition_keys() const { return live_partitions_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // A newly committed record: replaces the key's entry unconditionally and
  // raises the highest LSN.
  void insert(const ObjectKey& key, const IndexEntry& entry);
  // A replayed group at open: codebook and dictionary records, all-zero keys
  // and commit records are skipped; an entry with a greater LSN is kept,
  // otherwise (equal or smaller) replaced. Counts the group.
  void apply_replayed_group(const std::vector<ReplayedMember>& members);
  // Room for this many entries, so that loading a large index does not
  // rehash on the way.
  void reserve(size_t entries) { map_.reserve(entries); }
  // Room for this many entries beyond those it holds, never less than it
  // has: before a run of new records is committed one by one.
  void make_room(size_t more) { base::make_room(map_, more); }
  // Puts an entry in as a checkpoint holds it (no LSN comparison).
  void load_entry(const ObjectKey& key, const IndexEntry& entry);
  // load_entry for every entry, in their order where a key comes twice, into
  // an index with room made for all of them: a checkpoint's million entries.
  void load_entries(std::span<const std::pair<ObjectKey, IndexEntry>> entries);
  // Moves the key's entry only when it still equals `expected` (compaction).
  bool replace_if_unchanged(const ObjectKey& key, const IndexEntry& expected, const IndexEntry& replacement);
  // Entries are never erased, so the address at which entries() shows an
  // entry stays that key's for the index's life, and while change_stamp() is
  // what it was when the address was taken, the entry there is unchanged. A
  // compaction that planned its moves at that stamp makes them here without
  // looking the keys up again. `place` must be such an address of this index.
  void replace_at(const ObjectKey& key, const IndexEntry* place, const IndexEntry& replacement);
  // Changes whenever an entry is put in or replaced.
  IndexStamp change_stamp() const { return stamp_.value(); }

  uint64_t highest_lsn() const { return highest_lsn_; }
  void raise_highest_lsn(uint64_t lsn) {
    if (lsn > highest_lsn_) highest_lsn_ = lsn;
  }
  uint64_t replayed_groups() const { return replayed_groups_; }

  const Map& entries() const { return map_; }
  std::vector<std::pair<ObjectKey, IndexEntry>> snapshot() const;

  // The forgotten-record classification of this index's segments. A copy of
  // the index (a compaction pass's snapshot) shares the same cache.
  const std::shared_ptr<SegmentStatsCache>& segment_stats() const { return segment_stats_; }

 private:
  // Puts `entry` in place of `slot` (the key's entry in map_), keeping
  // live_ and live_partitions_ right.
  void set(const ObjectKey& key, IndexEntry& slot, const IndexEntry& entry, bool was_present);

  Map map_;
  ChangeStamp stamp_;
  uint64_t live_ = 0;
  std::set<ObjectKey> live_partitions_;
  std::shared_ptr<SegmentStatsCache> segment_stats_ = std::make_shared<SegmentStatsCache>();
  uint64_t highest_lsn_ = 0;
  uint64_t replayed_groups_ = 0;
};

// Memory group id -> piece keys of that group (the store's derived index).
class GroupIndex {
 public:
  using Map = std::unordered_map<ObjectKey, std::vector<ObjectKey>, ObjectKeyHash>;

  // Removes every occurrence of the key from the group's list, keeping the
  // order of the others; an emptied group is removed.
  void remove_piece(const ObjectKey& group_id, const ObjectKey& key);

  Map& groups() { return map_; }
  const Map& groups() const { return map_; }

 private:
  Map map_;
};

}  // namespace tq::store
