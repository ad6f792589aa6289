// p50 and p95 of a benchmark's samples by the nearest-rank rule, as the
// latency benchmarks print them. Header-only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tq::bench {

struct Percentiles {
  double p50 = 0, p95 = 0;
};

inline Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto rank = [&](double p) {
    const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::min(samples.size(), std::max<size_t>(i, 1)) - 1];
  };
  return {rank(0.50), rank(0.95)};
}

}  // namespace tq::bench
