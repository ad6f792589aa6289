// The recall latency window and its report: the 512 newest recall samples
// behind their own mutex, so that readers holding only shared access can
// record and report.
#include <algorithm>

#include "engine/store.h"

namespace tq::engine {

// Rounds down to whole microseconds, and gives 0 for zero or negative durations, which would
// otherwise wrap to huge unsigned values. For 1,500,000,999 ns the seconds give 1,000,000 and the
// rest 500,000, so the result is 1,500,000.
uint64_t duration_micros(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = d - seconds;
  return static_cast<uint64_t>(seconds.count()) * 1000000u + static_cast<uint64_t>(rest.count()) / 1000u;
}

void Store::record_recall_sample(const RecallSample& sample) const {
  std::lock_guard guard(recall_latency_mutex_);
  // One removal is enough, since each call adds one sample; the window stays at its limit once it
  // is full.
  if (recall_latency_.size() >= kLatencyWindowSamples) recall_latency_.pop_front();
  recall_latency_.push_back(sample);
}

// Holds the mutex until the report is complete, so the counts and all percentiles describe the
// same set of samples. Recording waits meanwhile. An empty window gives no report instead of
// zeros.
std::optional<RecallLatencyOut> Store::recall_latency_report() const {
  std::lock_guard guard(recall_latency_mutex_);
  if (recall_latency_.empty()) return std::nullopt;
  RecallLatencyOut out;
  out.count = recall_latency_.size();
  out.selective_count = static_cast<uint64_t>(
      std::count_if(recall_latency_.begin(), recall_latency_.end(), [](const RecallSample& s) { return s.selective; }));
  std::vector<uint64_t> values;
  values.reserve(recall_latency_.size());
  // Each field is sorted on its own, so the 95th percentile of one stage and that of the total may
  // come from different recalls. The buffer is cleared and reused between fields.
  auto pair_of = [&](uint64_t RecallSample::*field) {
    values.clear();
    for (const RecallSample& s : recall_latency_) values.push_back(s.*field);
    std::sort(values.begin(), values.end());
    return LatencyPair{latency_percentile(values, 50), latency_percentile(values, 95)};
  };
  out.lock_wait = pair_of(&RecallSample::lock_wait);
  out.embed = pair_of(&RecallSample::embed);
  out.vector = pair_of(&RecallSample::vector);
  out.fts = pair_of(&RecallSample::fts);
  out.fuse = pair_of(&RecallSample::fuse);
  out.expand = pair_of(&RecallSample::expand);
  out.total = pair_of(&RecallSample::total);
  return out;
}

}  // namespace tq::engine

namespace tq::engine {

// Only the lock wait and the total are converted; the stage timings are copied as they come. The
// mutex is taken later, inside record_recall_sample.
void Store::record_recall_latency(std::chrono::nanoseconds lock_wait, const RecallTimings& timings,
                                  std::chrono::nanoseconds total) const {
  RecallSample s;
  s.lock_wait = duration_micros(lock_wait);
  s.embed = timings.lead_value;  // the query embedding time, set at reset
  s.vector = timings.vector_us;
  s.fts = timings.text_us;
  s.fuse = timings.fuse_us;
  s.expand = timings.load_us;
  s.total = duration_micros(total);
  // One selected key is enough to count the recall as selective in the report.
  s.selective = timings.selected_keys != 0;
  record_recall_sample(s);
}

}  // namespace tq::engine
