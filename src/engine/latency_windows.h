// LatencyWindows: the 512 newest recall samples and the 512 newest save
// samples of an open store, each window behind its own mutex so that
// readers holding only shared access can record and report, and the
// percentile reports diagnostics shows. It knows nothing of the store.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/maintenance_types.h"
#include "engine/memory_types.h"
#include "engine/recall_types.h"

namespace tq::engine {

class LatencyWindows {
 public:
  void record_recall(const RecallSample& sample);
  // One recall: the lock wait, the recall's timings and the whole recall's
  // duration.
  void record_recall(std::chrono::nanoseconds lock_wait, const RecallTimings& timings, std::chrono::nanoseconds total);
  void record_remember(const RememberLatencySample& sample);

  std::optional<RecallLatencyOut> recall_report() const;
  std::optional<RememberLatencyOut> remember_report() const;
  // The save window's samples, oldest first.
  std::vector<RememberLatencySample> remember_samples() const;

 private:
  mutable std::mutex recall_mutex_;
  std::deque<RecallSample> recall_;
  mutable std::mutex remember_mutex_;
  std::deque<RememberLatencySample> remember_;
};

}  // namespace tq::engine
