/*
 * Takes the largest of three candidates, so a wall clock that steps back cannot lower the stamps.
 */
#include "sync/hybrid_clock.h"

#include <algorithm>
#include <limits>

#include "base/time.h"

namespace tq::sync {
namespace {

uint64_t plus_one_saturating(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

}  // namespace

// Clock 100, last stamp 105 and floor 103 give 106.
uint64_t next_stamp(uint64_t now_ms, uint64_t last_t, uint64_t hlc_floor) {
  return std::max({now_ms, plus_one_saturating(last_t), plus_one_saturating(hlc_floor)});
}

}  // namespace tq::sync
