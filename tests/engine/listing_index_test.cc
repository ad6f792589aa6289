// The listing index an open puts together from counts made stretch by
// stretch (ListingIndex::Counter, add_counts, set_keys) against the one
// built from the whole filter index: equal, and equal answers, however the
// entries are cut and in whatever order the stretches are added.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "engine/listing_index.h"

namespace tq::engine {
namespace {

ObjectKey listed_key(uint32_t n, uint8_t first = 1) {
  ObjectKey key;
  for (int i = 0; i < 4; ++i) key.bytes[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  key.bytes[0] = first;
  return key;
}

// Runs of like entries, as a store's files hold them, broken by others:
// places with and without a connector or branch, tags repeated in one
// entry, entries without tags.
FilterEntry entry_for(uint32_t n) {
  FilterEntry e;
  if (n % 7 == 0) e.partition_id = listed_key(n % 3, 9);
  if ((n / 50) % 3 == 1) e.connector_id = "folder-" + std::to_string(n % 2);
  if ((n / 50) % 3 == 1 && n % 5 == 0) e.branch = "main";
  if ((n / 50) % 3 == 2) e.connector_id = "";
  if (n % 4 != 0) e.tags.push_back("t" + std::to_string((n / 30) % 5));
  if (n % 9 == 0) e.tags.push_back("t" + std::to_string((n / 30) % 5));  // twice in one entry
  if (n % 11 == 0) e.tags.push_back("role:user");
  return e;
}

TEST(ListingIndexTest, CountsAddedStretchByStretchEqualTheWholeBuild) {
  constexpr uint32_t kEntries = 1000;
  FilterIndex filters;
  for (uint32_t n = 0; n < kEntries; ++n) filters.emplace(listed_key(n), entry_for(n));
  const ListingIndex whole = ListingIndex::build(filters);

  std::vector<RecallFilter> asked(6);
  asked[1].tags_any = {"t2"};
  asked[2].tags_any = {"role:user"};
  asked[3].partition = listed_key(1, 9);
  asked[4].tags_any = {"absent"};
  asked[5].scope = ScopeConnector{"folder-1"};
  const std::set<ObjectKey> excluded{listed_key(2, 9)};

  std::mt19937 shuffle(7);
  for (const uint32_t per_part : {1u, 3u, 64u, 333u, kEntries}) {
    SCOPED_TRACE(per_part);
    std::vector<ListingIndex::Counter> parts((kEntries + per_part - 1) / per_part);
    std::vector<ObjectKey> keys;
    for (uint32_t n = 0; n < kEntries; ++n) {
      // Each entry a temporary: a counter keeps nothing of the entries it saw.
      parts[n / per_part].add(entry_for(n));
      keys.push_back(listed_key(n));
    }
    std::shuffle(parts.begin(), parts.end(), shuffle);
    std::shuffle(keys.begin(), keys.end(), shuffle);
    ListingIndex joined;
    for (const ListingIndex::Counter& part : parts) joined.add_counts(part);
    joined.set_keys(OrderedKeys::of(keys));
    EXPECT_TRUE(joined == whole);
    for (size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(joined.count(asked[i], {}), whole.count(asked[i], {}));
      EXPECT_EQ(joined.count(asked[i], excluded), whole.count(asked[i], excluded));
    }
    // Later changes go on from either alike.
    ListingIndex changed_joined = std::move(joined);
    ListingIndex changed_whole = whole;
    for (uint32_t n = 0; n < kEntries; n += 13) {
      changed_joined.remove(listed_key(n), entry_for(n));
      changed_whole.remove(listed_key(n), entry_for(n));
    }
    changed_joined.add(listed_key(kEntries), entry_for(kEntries));
    changed_whole.add(listed_key(kEntries), entry_for(kEntries));
    EXPECT_TRUE(changed_joined == changed_whole);
    EXPECT_EQ(changed_joined.count(asked[1], {}), changed_whole.count(asked[1], {}));
  }
}

}  // namespace
}  // namespace tq::engine
