// Sorting a large list on the pool's threads: parts sorted side by side,
// then merged pairwise side by side, for the open's lists of a million
// entries, which one thread takes a good part of a second to sort. Owns a
// buffer as long as the list while it merges; touches nothing else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "workers/worker_pool.h"

namespace tq::workers {

// Sorts `items` by `less`, a strict weak order; the result is what
// std::sort gives wherever `less` orders every two items (equal items may
// come in another order). Lists shorter than twice `least_per_part` are
// sorted on the calling thread.
template <class T, class Less>
void sort_in_parts(std::vector<T>& items, const Less& less, WorkerPool& pool, size_t least_per_part) {
  const size_t parts = std::clamp<size_t>(items.size() / std::max<size_t>(least_per_part, 1), 1, pool.parallelism());
  std::vector<size_t> bounds(parts + 1);
  for (size_t i = 0; i <= parts; ++i) bounds[i] = items.size() * i / parts;
  if (parts == 1) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  pool.run(parts, [&](size_t i) { std::sort(items.begin() + bounds[i], items.begin() + bounds[i + 1], less); });
  std::vector<T> merged(items.size());
  for (size_t width = 1; width < parts; width *= 2) {
    pool.run((parts + 2 * width - 1) / (2 * width), [&](size_t pair) {
      const size_t lo = bounds[2 * pair * width];
      const size_t mid = bounds[std::min(parts, (2 * pair + 1) * width)];
      const size_t hi = bounds[std::min(parts, (2 * pair + 2) * width)];
      std::merge(items.begin() + lo, items.begin() + mid, items.begin() + mid, items.begin() + hi,
                 merged.begin() + lo, less);
    });
    items.swap(merged);
  }
}

}  // namespace tq::workers
