/*
 * Uses linear probing: a lookup walks from the key's hash slot until it meets the key or an empty
 * slot. Insertion grows the table before it would pass half full, so an empty slot remains to end
 * each walk, and nothing is removed, so no chain of probes breaks.
 */
#include "engine/rank_map.h"

#include <stdexcept>

namespace tq::engine {
namespace {

// Twice the expected count, rounded up to a power of two: 20 keys get 64 slots.
size_t table_size_for(size_t expected) {
  size_t n = 16;
  while (n < expected * 2) n *= 2;
  return n;
}

}  // namespace

RankMap::RankMap(size_t expected) : slots_(table_size_for(expected)) {}

size_t RankMap::slot_for(const ObjectKey& key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = ObjectKeyHash{}(key) & mask;
  while (slots_[i].second != 0 && slots_[i].first != key) i = (i + 1) & mask;
  return i;
}

void RankMap::grow() {
  std::vector<value_type> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, value_type{});
  for (const value_type& entry : old) {
    if (entry.second != 0) slots_[slot_for(entry.first)] = entry;
  }
}

void RankMap::assign(const ObjectKey& key, uint32_t rank) {
  // A default-built map has no slots and gets its first 16 here, before slot_for needs a valid
  // mask.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  value_type& slot = slots_[slot_for(key)];
  if (slot.second == 0) ++size_;
  slot = value_type{key, rank};
}

RankMap::const_iterator RankMap::find(const ObjectKey& key) const {
  if (slots_.empty()) return end();
  const value_type& slot = slots_[slot_for(key)];
  return slot.second == 0 ? end() : &slot;
}

uint32_t RankMap::at(const ObjectKey& key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("no rank for the key");
  return it->second;
}

}  // namespace tq::engine
