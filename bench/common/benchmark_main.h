// The end of a Google Benchmark program's main, once its benchmarks are
// registered: the arguments read, the figures run, and the machine's line
// (cores, load) printed before and after them. Header-only.
#pragma once

#include <benchmark/benchmark.h>

#include "common/machine.h"

namespace tq::bench {

inline int run_benchmarks_beside_the_machine(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_machine();
  benchmark::RunSpecifiedBenchmarks();
  print_machine();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tq::bench
