// The p50 and p95 of a benchmark's timings by nearest rank, as the
// latency benchmarks print them. Header-only.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace tq::bench {

struct Percentiles {
  double p50 = 0, p95 = 0;
};

inline Percentiles percentiles(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  const auto rank = [&](double p) {
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(ms.size())));
    return ms[std::min(ms.size(), std::max<size_t>(i, 1)) - 1];
  };
  return {rank(0.50), rank(0.95)};
}

}  // namespace tq::bench
