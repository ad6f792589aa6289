// The scan's best list: offering a run of slots at once (which passes over
// runs that cannot be kept) keeps exactly what offering them one by one keeps.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "vector/shortlist.h"

namespace tq::vector {
namespace {

ObjectKey shortlist_key(uint32_t n) {
  ObjectKey key{};
  for (int i = 0; i < 4; ++i) key.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return key;
}

struct Kept {
  uint32_t slot;
  uint32_t distance_bits;
  bool operator==(const Kept&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Kept& k) {
    return out << k.slot << ":" << std::hex << k.distance_bits << std::dec;
  }
};

std::vector<Kept> kept(Shortlist& list) {
  std::vector<Kept> out;
  for (const Shortlist::Entry& e : list.take_sorted()) out.push_back(Kept{e.slot, std::bit_cast<uint32_t>(e.distance)});
  return out;
}

TEST(Shortlist, RangeOfferKeepsWhatSingleOffersKeep) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    size_t count;
    size_t m;
    std::function<float(size_t, std::mt19937&)> distance;
  };
  const Case cases[] = {
      {"random", 5000, 40, [](size_t, std::mt19937& r) { return std::uniform_real_distribution<float>(0, 4)(r); }},
      // Ten values only: the bar is met by many equal distances, which the
      // key order must settle exactly as single offers do.
      {"many ties at the bar", 3001, 37, [](size_t, std::mt19937& r) { return static_cast<float>(r() % 10); }},
      {"falling, every run kept", 2049, 16, [](size_t i, std::mt19937&) { return 1e4f - static_cast<float>(i); }},
      {"signed zeros and NaN of both signs", 1777, 33,
       [nan](size_t i, std::mt19937& r) {
         switch (r() % 5) {
           case 0: return -0.0f;
           case 1: return 0.0f;
           case 2: return nan;
           case 3: return -nan;
           default: return static_cast<float>(i % 7);
         }
       }},
      {"fewer slots than a run", 9, 4, [](size_t i, std::mt19937&) { return static_cast<float>(9 - i); }},
      {"keep more than offered", 100, 500, [](size_t, std::mt19937& r) { return static_cast<float>(r() % 3); }},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(11);
    std::vector<ObjectKey> keys(c.count);
    std::vector<float> distances(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      // Keys not in slot order, so ties are settled by something else.
      keys[i] = shortlist_key(static_cast<uint32_t>((i * 7919) % 100003));
      distances[i] = c.distance(i, rng);
    }
    Shortlist one_by_one(c.m);
    for (size_t i = 0; i < c.count; ++i) one_by_one.offer(static_cast<uint32_t>(i), &keys[i], distances[i]);
    // Offered in uneven stretches, as chunk and piece ends fall.
    Shortlist by_ranges(c.m);
    for (size_t first = 0, step = 1; first < c.count; first += step, step = step * 3 % 97 + 1) {
      const size_t n = std::min(step, c.count - first);
      by_ranges.offer_range(static_cast<uint32_t>(first), &keys[first], &distances[first], n);
    }
    EXPECT_EQ(kept(by_ranges), kept(one_by_one)) << c.name;
  }
}

}  // namespace
}  // namespace tq::vector
