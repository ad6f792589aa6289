// OrderedKeys against std::set under the same inserts and erases: every
// answer (inserted, erased, contained, neighbours, size, order) must agree,
// across block splits and blocks emptied.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "engine/ordered_keys.h"

namespace tq::engine {
namespace {

ObjectKey key_of(uint32_t n) {
  ObjectKey key;
  // Big-endian, so that the keys' order is the numbers' order.
  for (int i = 0; i < 4; ++i) key.bytes[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  key.bytes[0] = 1;
  return key;
}

std::optional<ObjectKey> before_in(const std::set<ObjectKey>& set, const ObjectKey& key) {
  auto it = set.lower_bound(key);
  if (it == set.begin()) return std::nullopt;
  return *std::prev(it);
}

std::optional<ObjectKey> after_in(const std::set<ObjectKey>& set, const ObjectKey& key) {
  auto it = set.upper_bound(key);
  if (it == set.end()) return std::nullopt;
  return *it;
}

void expect_alike(const OrderedKeys& keys, const std::set<ObjectKey>& set, uint32_t range) {
  ASSERT_EQ(keys.size(), set.size());
  ASSERT_EQ(keys.keys(), std::vector<ObjectKey>(set.begin(), set.end()));
  for (uint32_t n = 0; n <= range + 1; ++n) {
    const ObjectKey key = key_of(n);
    ASSERT_EQ(keys.contains(key), set.contains(key)) << n;
    ASSERT_EQ(keys.before(key), before_in(set, key)) << n;
    ASSERT_EQ(keys.after(key), after_in(set, key)) << n;
  }
}

TEST(OrderedKeysTest, AnswersAsASetUnderInsertsAndErases) {
  struct Case {
    const char* name;
    uint32_t start;         // keys 0, 2, 4, ... filled from a sorted list first
    uint32_t range;         // operations take keys below this
    uint32_t operations;
    unsigned insert_share;  // of 100
  };
  const Case cases[] = {
      {"empty, inserts only", 0, 50, 200, 100},
      {"one block, mixed", 100, 300, 2000, 50},
      {"inserts that split blocks", 2000, 4000, 6000, 90},
      {"erases that empty blocks", 3000, 6000, 12000, 10},
      {"everything inserted then erased", 0, 700, 8000, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<ObjectKey> set;
    std::vector<ObjectKey> sorted;
    for (uint32_t n = 0; n < c.start; ++n) {
      sorted.push_back(key_of(2 * n));
      set.insert(key_of(2 * n));
    }
    OrderedKeys keys = OrderedKeys::from_sorted(sorted);
    expect_alike(keys, set, c.range);
    std::mt19937 random(7);
    for (uint32_t i = 0; i < c.operations; ++i) {
      const ObjectKey key = key_of(random() % c.range);
      if (random() % 100 < c.insert_share)
        ASSERT_EQ(keys.insert(key), set.insert(key).second);
      else
        ASSERT_EQ(keys.erase(key), set.erase(key) == 1);
      if (i % 997 == 0) expect_alike(keys, set, c.range);
    }
    expect_alike(keys, set, c.range);
  }
}

TEST(OrderedKeysTest, FilledFromAnyOrderWithRepeats) {
  std::vector<ObjectKey> keys;
  for (uint32_t n : {9u, 3u, 700u, 3u, 0u, 512u, 9u}) keys.push_back(key_of(n));
  const OrderedKeys made = OrderedKeys::of(keys);
  const std::set<ObjectKey> set(keys.begin(), keys.end());
  expect_alike(made, set, 800);
}

}  // namespace
}  // namespace tq::engine
