// The sidecar's key-to-slot table against std::unordered_map under the
// sidecar's own discipline (new keys take the next slot, a removal moves
// the last slot into the hole): every find, insert and size must agree,
// through growth from empty, long probe runs that wrap past the array's
// end, and erasures inside them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "vector/slot_table.h"

namespace tq::vector {
namespace {

ObjectKey key_numbered(uint64_t n) {
  ObjectKey key;
  for (int i = 0; i < 8; ++i) key.bytes[8 + i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  key.bytes[0] = 1;
  return key;
}

struct Model {
  SlotTable table;
  std::vector<ObjectKey> keys;
  std::unordered_map<ObjectKey, uint32_t, ObjectKeyHash> reference;

  void insert(const ObjectKey& key) {
    const auto [slot, added] = table.try_emplace(key, static_cast<uint32_t>(keys.size()), keys);
    const auto known = reference.find(key);
    if (known != reference.end()) {
      EXPECT_FALSE(added);
      EXPECT_EQ(slot, known->second);
      return;
    }
    EXPECT_TRUE(added);
    EXPECT_EQ(slot, keys.size());
    reference.emplace(key, slot);
    keys.push_back(key);
  }
  void remove(const ObjectKey& key) {
    const auto known = reference.find(key);
    table.erase(key, keys);
    if (known == reference.end()) return;
    const uint32_t hole = known->second;
    reference.erase(known);
    const uint32_t last = static_cast<uint32_t>(keys.size() - 1);
    if (hole != last) {
      keys[hole] = keys[last];
      table.reassign(keys[hole], hole, keys);
      reference[keys[hole]] = hole;
    }
    keys.pop_back();
  }
  void expect_agrees(uint64_t key_range) const {
    ASSERT_EQ(table.size(), reference.size());
    for (uint64_t n = 0; n < key_range; ++n) {
      const ObjectKey key = key_numbered(n);
      const auto known = reference.find(key);
      const std::optional<uint32_t> found = table.find(key, keys);
      if (known == reference.end()) {
        ASSERT_FALSE(found) << n;
      } else {
        ASSERT_TRUE(found) << n;
        ASSERT_EQ(*found, known->second) << n;
      }
    }
  }
};

TEST(SlotTableTest, AgreesWithAnUnorderedMapUnderTheSidecarsChanges) {
  const struct {
    uint64_t key_range;
    size_t steps;
    size_t reserved;
  } cases[] = {
      {1, 50, 0},         // one key in and out again
      {12, 4000, 0},      // a table of sixteen buckets, nearly full: runs wrap
      {300, 20000, 0},    // growth by itself, again and again after removals
      {5000, 30000, 4096}, // reserved first, as an open does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_range);
    Model model;
    model.table.reserve(c.reserved);
    model.expect_agrees(c.key_range);
    std::mt19937_64 random(c.key_range);
    for (size_t step = 0; step < c.steps; ++step) {
      const ObjectKey key = key_numbered(random() % c.key_range);
      // More inserts than removals, so the table fills and grows.
      if (random() % 3 == 0)
        model.remove(key);
      else
        model.insert(key);
      if (step % 997 == 0) model.expect_agrees(c.key_range);
    }
    model.expect_agrees(c.key_range);
    // Emptied key by key, in the order they were entered.
    while (!model.keys.empty()) model.remove(model.keys.front());
    model.expect_agrees(c.key_range);
  }
}

TEST(SlotTableTest, EmptyTableFindsAndErasesNothing) {
  SlotTable table;
  const std::vector<ObjectKey> keys;
  EXPECT_FALSE(table.find(key_numbered(1), keys));
  table.erase(key_numbered(1), keys);
  table.reassign(key_numbered(1), 0, keys);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace tq::vector
