// OrderedKeys against std::set under the same inserts and erases: every
// answer (inserted, erased, contained, neighbours, size, order) must agree,
// across block splits and blocks emptied.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "engine/ordered_keys.h"

namespace tq::engine {
namespace {

// Spreads n over bytes 12 to 15: 700 is 0x2BC, so byte 14 becomes 2 and byte 15 becomes 0xBC.
ObjectKey key_of(uint32_t n) {
  ObjectKey key;
  // Big-endian, so that the keys' order is the numbers' order.
  for (int i = 0; i < 4; ++i) key.bytes[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  // The same in each key, so it does not affect the order, but it keeps key_of(0) from being the
  // all-zero key.
  key.bytes[0] = 1;
  return key;
}

std::optional<ObjectKey> before_in(const std::set<ObjectKey>& set, const ObjectKey& key) {
  // lower_bound finds the first key not below the given one, so its predecessor is strictly
  // smaller, whether or not the key itself is present. The begin check has to come before
  // std::prev.
  auto it = set.lower_bound(key);
  if (it == set.begin()) return std::nullopt;
  return *std::prev(it);
}

std::optional<ObjectKey> after_in(const std::set<ObjectKey>& set, const ObjectKey& key) {
  // upper_bound steps past the key itself, so a present key is never its own neighbour.
  auto it = set.upper_bound(key);
  if (it == set.end()) return std::nullopt;
  return *it;
}

// The first `most` keys each walk hands over from the cursor, as a listing
// page reads them.
std::vector<ObjectKey> above(const OrderedKeys& keys, const std::optional<ObjectKey>& after, size_t most) {
  std::vector<ObjectKey> out;
  keys.each_above(after, [&](const ObjectKey& key) {
    out.push_back(key);
    // Returning false ends the walk. The key is stored before the size is tested, so `most` has to
    // be at least 1 to match the reference loops, which test first.
    return out.size() < most;
  });
  return out;
}
std::vector<ObjectKey> below(const OrderedKeys& keys, const std::optional<ObjectKey>& before, size_t most) {
  std::vector<ObjectKey> out;
  keys.each_below(before, [&](const ObjectKey& key) {
    out.push_back(key);
    return out.size() < most;
  });
  return out;
}
std::vector<ObjectKey> above_in(const std::set<ObjectKey>& set, const std::optional<ObjectKey>& after, size_t most) {
  std::vector<ObjectKey> out;
  for (auto it = after ? set.upper_bound(*after) : set.begin(); it != set.end() && out.size() < most; ++it)
    out.push_back(*it);
  return out;
}
std::vector<ObjectKey> below_in(const std::set<ObjectKey>& set, const std::optional<ObjectKey>& before, size_t most) {
  std::vector<ObjectKey> out;
  // A reverse iterator reads the element before its base, so the walk starts strictly below the
  // cursor and goes down.
  auto it = std::make_reverse_iterator(before ? set.lower_bound(*before) : set.end());
  for (; it != set.rend() && out.size() < most; ++it) out.push_back(*it);
  return out;
}

// A failed ASSERT leaves only this function; the calling test goes on.
void expect_alike(const OrderedKeys& keys, const std::set<ObjectKey>& set, uint32_t range) {
  ASSERT_EQ(keys.size(), set.size());
  ASSERT_EQ(keys.keys(), std::vector<ObjectKey>(set.begin(), set.end()));
  ASSERT_EQ(above(keys, std::nullopt, SIZE_MAX), above_in(set, std::nullopt, SIZE_MAX));
  ASSERT_EQ(below(keys, std::nullopt, SIZE_MAX), below_in(set, std::nullopt, SIZE_MAX));
  // The two probes past the last number, range and range + 1, lie above all stored keys and test
  // the upper end.
  for (uint32_t n = 0; n <= range + 1; ++n) {
    const ObjectKey key = key_of(n);
    ASSERT_EQ(keys.contains(key), set.contains(key)) << n;
    ASSERT_EQ(keys.before(key), before_in(set, key)) << n;
    ASSERT_EQ(keys.after(key), after_in(set, key)) << n;
    ASSERT_EQ(above(keys, key, 300), above_in(set, key, 300)) << n;
    ASSERT_EQ(below(keys, key, 300), below_in(set, key, 300)) << n;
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
      // Only even numbers are filled in, so later inserts of odd ones land between existing keys.
      sorted.push_back(key_of(2 * n));
      set.insert(key_of(2 * n));
    }
    OrderedKeys keys = OrderedKeys::from_sorted(sorted);
    expect_alike(keys, set, c.range);
    // A fixed seed makes each case repeat the same operations on each run.
    std::mt19937 random(7);
    for (uint32_t i = 0; i < c.operations; ++i) {
      const ObjectKey key = key_of(random() % c.range);
      if (random() % 100 < c.insert_share)
        ASSERT_EQ(keys.insert(key), set.insert(key).second);
      else
        ASSERT_EQ(keys.erase(key), set.erase(key) == 1);
      // A full comparison walks everything, so it runs only now and then: 13 times in 12000
      // operations.
      if (i % 997 == 0) expect_alike(keys, set, c.range);
    }
    // Covers the operations after the last multiple of 997, such as 1995 to 1999 of 2000.
    expect_alike(keys, set, c.range);
  }
}

TEST(OrderedKeysTest, FilledFromAnyOrderWithRepeats) {
  std::vector<ObjectKey> keys;
  // Seven numbers, five distinct: 0, 3, 9, 512 and 700.
  for (uint32_t n : {9u, 3u, 700u, 3u, 0u, 512u, 9u}) keys.push_back(key_of(n));
  const OrderedKeys made = OrderedKeys::of(keys);
  const std::set<ObjectKey> set(keys.begin(), keys.end());
  expect_alike(made, set, 800);
}

}  // namespace
}  // namespace tq::engine
