// RerankCounters: what reranking has cost an open store since it opened,
// counted by whoever scores (the ranking pass under the store's hold, or the
// recall handler with no hold at all), so every count is a relaxed atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace tq::engine {

// The counters' values at one moment.
struct RerankFigures {
  uint64_t errors = 0;         // failed answers, or answers with a wrong number of scores
  uint64_t stalled_skips = 0;  // passes skipped because the reranker was stalled
  uint64_t micros = 0;         // time spent scoring
  bool operator==(const RerankFigures&) const = default;
};

class RerankCounters {
 public:
  void count_error() { errors_.fetch_add(1, std::memory_order_relaxed); }
  void count_stalled_skip() { stalled_skips_.fetch_add(1, std::memory_order_relaxed); }
  void add_micros(uint64_t micros) { micros_.fetch_add(micros, std::memory_order_relaxed); }

  RerankFigures figures() const {
    return {errors_.load(std::memory_order_relaxed), stalled_skips_.load(std::memory_order_relaxed),
            micros_.load(std::memory_order_relaxed)};
  }
  // A reopened store goes on from the error count of the store it
  // replaces; the other figures start again.
  void carry_errors_over(const RerankCounters& from) {
    errors_.store(from.errors_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> stalled_skips_{0};
  std::atomic<uint64_t> micros_{0};
};

}  // namespace tq::engine
