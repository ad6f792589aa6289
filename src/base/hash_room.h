// Room in an unordered container for more elements, made ahead of a known
// run of inserts so that the table is not rehashed again and again on the
// way. Pure header.
#pragma once

#include <cstddef>

namespace tq::base {

// Room for `more` elements beyond those the map holds. Only ever grows the
// table: reserve alone may shrink one grown past the count it is given,
// and rehash it once more for nothing.
template <typename Map>
void make_room(Map& map, size_t more) {
  const size_t wanted = map.size() + more;
  if (static_cast<double>(wanted) > static_cast<double>(map.bucket_count()) * map.max_load_factor()) map.reserve(wanted);
}

}  // namespace tq::base
