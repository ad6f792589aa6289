#include "store/key_index.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace tq::store {

bool is_zero_key(const ObjectKey& key) {
  return std::all_of(key.bytes.begin(), key.bytes.end(), [](uint8_t b) { return b == 0; });
}

uint64_t ChangeStamp::next_index_id() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<IndexEntry> KeyIndex::get(const ObjectKey& key) const {
  if (map_.empty()) return std::nullopt;
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void KeyIndex::set(const ObjectKey& key, IndexEntry& slot, const IndexEntry& entry, bool was_present) {
  if (was_present && !slot.deleted) --live_;
  if (!entry.deleted) ++live_;
  const auto live_partition = [](const IndexEntry& e) { return e.record_type == record_type::kPartition && !e.deleted; };
  const bool was_partition = was_present && live_partition(slot);
  if (live_partition(entry) != was_partition) {
    if (was_partition)
      live_partitions_.erase(key);
    else
      live_partitions_.insert(key);
  }
  slot = entry;
  stamp_.advance();
}

void KeyIndex::load_entry(const ObjectKey& key, const IndexEntry& entry) {
  auto [it, added] = map_.try_emplace(key);
  set(key, it->second, entry, !added);
}

void KeyIndex::load_entries(std::span<const std::pair<ObjectKey, IndexEntry>> entries) {
  // Entries put in one after the other land in buckets all over the table,
  // a cache miss or two each. Put in stretch of buckets by stretch, each
  // insert finds its bucket, and the node it links after, near where the
  // ones before left them. The entries are sorted by stretch with a
  // counting sort, whose few counts stay in the first-level cache; it is
  // stable, so a key that comes twice keeps its last entry.
  constexpr size_t kStretches = 4096;
  map_.reserve(map_.size() + entries.size());
  const uint64_t buckets = map_.bucket_count();
  if (entries.size() >= UINT32_MAX) {
    for (const auto& [key, entry] : entries) load_entry(key, entry);
    return;
  }
  std::vector<uint16_t> stretch_of(entries.size());
  std::vector<uint32_t> starts(kStretches + 1, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    stretch_of[i] = static_cast<uint16_t>(static_cast<uint64_t>(map_.bucket(entries[i].first)) * kStretches /
                                          buckets);
    starts[stretch_of[i] + 1] += 1;
  }
  for (size_t s = 0; s < kStretches; ++s) starts[s + 1] += starts[s];
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[starts[stretch_of[i]]++] = static_cast<uint32_t>(i);
  // The entries themselves are read out of order: fetched a few ahead.
  constexpr size_t kAhead = 16;
  for (size_t at = 0; at < order.size(); ++at) {
    if (at + kAhead < order.size()) __builtin_prefetch(&entries[order[at + kAhead]]);
    const auto& [key, entry] = entries[order[at]];
    load_entry(key, entry);
  }
}

uint64_t KeyIndex::live_object_count() const {
  uint64_t n = 0;
  for (const auto& [key, e] : map_) n += (!e.deleted && e.record_type == record_type::kMemory) ? 1 : 0;
  return n;
}

void KeyIndex::insert(const ObjectKey& key, const IndexEntry& entry) {
  load_entry(key, entry);
  raise_highest_lsn(entry.lsn);
}

void KeyIndex::apply_replayed_group(const std::vector<ReplayedMember>& members) {
  for (const ReplayedMember& m : members) {
    if (m.record_type == record_type::kCodebook || m.record_type == record_type::kDictionary ||
        m.record_type == record_type::kCommit || is_zero_key(m.key))
      continue;
    IndexEntry entry{m.lsn, m.segment_id, m.offset, m.record_type, m.deleted};
    auto [it, added] = map_.try_emplace(m.key);
    if (added || it->second.lsn <= m.lsn) set(m.key, it->second, entry, !added);
    raise_highest_lsn(m.lsn);
  }
  ++replayed_groups_;
}

bool KeyIndex::replace_if_unchanged(const ObjectKey& key, const IndexEntry& expected,
                                    const IndexEntry& replacement) {
  auto it = map_.find(key);
  if (it == map_.end() || !(it->second == expected)) return false;
  set(key, it->second, replacement, true);
  return true;
}

void KeyIndex::replace_at(const ObjectKey& key, const IndexEntry* place, const IndexEntry& replacement) {
  // The map hands out const references only; the slot is still this index's own.
  set(key, const_cast<IndexEntry&>(*place), replacement, true);
}

std::vector<std::pair<ObjectKey, IndexEntry>> KeyIndex::snapshot() const {
  // Sized from the map's count: built from the two iterators, the vector
  // would first walk every node to count them.
  std::vector<std::pair<ObjectKey, IndexEntry>> out;
  out.reserve(map_.size());
  for (const auto& entry : map_) out.push_back(entry);
  return out;
}

void GroupIndex::remove_piece(const ObjectKey& group_id, const ObjectKey& key) {
  if (map_.empty()) return;
  auto it = map_.find(group_id);
  if (it == map_.end()) return;
  auto& keys = it->second;
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  if (keys.empty()) map_.erase(it);
}

}  // namespace tq::store
