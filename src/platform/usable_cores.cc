/*
 * Counts the CPUs in the calling thread's affinity mask, else the hardware's, and never answers 0.
 */
#include "platform/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tq::platform {

size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max<size_t>(1, CPU_COUNT(&set));
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace tq::platform
