// Room made ahead of a run of inserts: the run then rehashes nothing, and a
// table already larger than the run needs is left as it is.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "base/hash_room.h"

namespace tq::base {
namespace {

TEST(HashRoom, TheRunRehashesNothingAndALargerTableIsKept) {
  std::unordered_map<std::string, int> map;
  map.reserve(4096);
  for (int i = 0; i < 10; ++i) map.emplace(std::to_string(i), i);
  const size_t large = map.bucket_count();
  make_room(map, 5);
  EXPECT_EQ(map.bucket_count(), large);

  make_room(map, 20'000);
  const size_t made = map.bucket_count();
  EXPECT_GE(static_cast<double>(made) * map.max_load_factor(), 20'010.0);
  for (int i = 10; i < 20'010; ++i) map.emplace(std::to_string(i), i);
  EXPECT_EQ(map.bucket_count(), made);
  EXPECT_EQ(map.size(), 20'010u);
}

}  // namespace
}  // namespace tq::base
