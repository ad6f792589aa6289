/*
 * Checks the search that returns the next name a set does not hold. The caller's iterator carries
 * the position between calls, ending just past the name returned, or at the end when none is left.
 */
#include "base/listing_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace tq::base {
namespace {

// Every name the set lacks, in listing order, one call at a time.
template <typename Set>
std::vector<std::string> all_unlisted(const std::vector<std::string>& names, const Set& listed) {
  std::vector<std::string> out;
  // One iterator serves all the calls; starting each at names.begin() would return the same name
  // forever.
  auto next = names.begin();
  while (std::optional<std::string> name = first_unlisted_name(next, names.end(), listed)) out.push_back(*name);
  return out;
}

TEST(ListingNamesTest, FirstUnlistedName) {
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  auto next = names.begin();
  EXPECT_EQ(first_unlisted_name(next, names.end(), std::unordered_set<std::string>{"a"}), "b");
  // "a" is skipped and "b" returned, so the next search would start at "c".
  EXPECT_EQ(next, names.begin() + 2);
  next = names.begin();
  EXPECT_EQ(first_unlisted_name(next, names.end(), std::unordered_set<std::string>{}), "a");
  next = names.begin();
  EXPECT_EQ(first_unlisted_name(next, names.end(), std::unordered_set<std::string>{"a", "b", "c", "d"}), std::nullopt);
  EXPECT_EQ(next, names.end());

  EXPECT_EQ(all_unlisted(names, std::set<std::string_view>{"b", "d"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(all_unlisted(names, std::set<std::string_view>{}), names);
  EXPECT_EQ(all_unlisted({}, std::set<std::string_view>{"a"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tq::base
