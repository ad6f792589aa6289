// How many cores this process may run on: its CPU affinity, which a
// container or `taskset` narrows below what the machine has. Touches nothing.
#pragma once

#include <cstddef>

namespace tq::platform {

// At least 1.
size_t usable_cores();

}  // namespace tq::platform
