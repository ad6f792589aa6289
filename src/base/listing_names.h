// The search for names a set no longer holds: the backup writer's stored
// blobs that no snapshot lists, taken one at a time. Pure.
#pragma once

#include <optional>
#include <string>

namespace tq::base {

// A copy of the first name from `next` on that `listed` does not hold (the
// first name when `listed` is empty), with `next` moved past it; none when
// the names run out first. Called again, it gives the next such name.
template <typename Iterator, typename Sentinel, typename Set>
std::optional<std::string> first_unlisted_name(Iterator& next, Sentinel last, const Set& listed) {
  for (; next != last; ++next) {
    if (listed.contains(*next)) continue;
    std::string name(*next);
    ++next;
    return name;
  }
  return std::nullopt;
}

}  // namespace tq::base
