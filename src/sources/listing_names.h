// The backup writer's search for stored files its manifest no longer lists:
// the first name of a listing that a set does not hold. Pure.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

namespace tq::sources {

// A copy of the first name in [first, last) that `listed` does not hold
// (the first name when `listed` is empty); none when the range ends first.
template <typename Iterator>
std::optional<std::string> first_unlisted_name(Iterator first, Iterator last,
                                               const std::unordered_set<std::string>& listed) {
  for (; first != last; ++first) {
    const std::string& name = *first;
    if (listed.count(name) == 0) return name;
  }
  return std::nullopt;
}

}  // namespace tq::sources
