// The hybrid clock that stamps sync journal lines: the wall clock, held
// above every time this computer has stamped and above the floor that
// applied operations from other computers raised. The wall clock is passed
// in, so callers (and tests) choose it. Pure; touches nothing.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace tq::sync {

using base::system_wall_clock;
using base::WallClock;

// The time of the next line: the wall clock, but at least one above the
// last stamped time and one above the floor (each addition saturating).
uint64_t next_stamp(uint64_t now_ms, uint64_t last_t, uint64_t hlc_floor);

}  // namespace tq::sync
