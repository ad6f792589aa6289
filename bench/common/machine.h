// The machine a benchmark ran on, printed beside its figures: the cores this
// process may use and the load averages at the time. Header-only.
#pragma once

#include <sched.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace tq::bench {

inline unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// "8 cores, load 0.52 0.61 0.70 (1, 5, 15 minutes)"
inline std::string machine_summary() {
  std::string load;
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (in >> one >> five >> fifteen) load = ", load " + one + " " + five + " " + fifteen + " (1, 5, 15 minutes)";
  return std::to_string(usable_cores()) + " cores" + load;
}

inline void print_machine() {
  std::printf("machine: %s\n", machine_summary().c_str());
  std::fflush(stdout);
}

}  // namespace tq::bench
