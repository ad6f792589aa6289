/*
 * Keeps two bounded windows of timing samples, one for recalls and one for saves, and turns them
 * into percentile reports on request. A new sample pushes out the oldest once its window is full.
 * Each window has its own mutex, so recording a save does not wait for a recall report. The recall
 * report is computed under its lock, while the save report copies the samples out first and sorts
 * without holding it. Both answer nothing while their window is empty.
 */
#include "engine/latency_windows.h"

#include <algorithm>

namespace tq::engine {

// Negative input becomes 0 before the unsigned casts, and a part of a microsecond is cut off:
// 2,000,001,999 ns gives 2,000,000 from the seconds plus 1 from the rest, so 2,000,001.
uint64_t duration_micros(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = d - seconds;
  return static_cast<uint64_t>(seconds.count()) * 1000000u + static_cast<uint64_t>(rest.count()) / 1000u;
}

void LatencyWindows::record_recall(const RecallSample& sample) {
  std::lock_guard guard(recall_mutex_);
  if (recall_.size() >= kLatencyWindowSamples) recall_.pop_front();
  recall_.push_back(sample);
}

// Builds the sample before any locking and hands it to the other overload, which takes
// recall_mutex_ itself. The mutex is not recursive, so it must not be held when calling this.
void LatencyWindows::record_recall(std::chrono::nanoseconds lock_wait, const RecallTimings& timings,
                                   std::chrono::nanoseconds total) {
  RecallSample s;
  s.lock_wait = duration_micros(lock_wait);
  s.embed = timings.lead_value;  // the query embedding time, set at reset
  s.vector = timings.vector_us;
  s.fts = timings.text_us;
  s.fuse = timings.fuse_us;
  s.expand = timings.load_us;
  s.total = duration_micros(total);
  s.selective = timings.selected_keys != 0;
  record_recall(s);
}

void LatencyWindows::record_remember(const RememberLatencySample& sample) {
  std::lock_guard guard(remember_mutex_);
  while (remember_.size() >= kRememberLatencyRing) remember_.pop_front();
  remember_.push_back(sample);
}

// Returns a copy made under the lock, so the caller can go through it while new saves are
// recorded.
std::vector<RememberLatencySample> LatencyWindows::remember_samples() const {
  std::lock_guard guard(remember_mutex_);
  return {remember_.begin(), remember_.end()};
}

// The lock is held through all the sorting below, so a recall being recorded waits for the report
// to finish.
std::optional<RecallLatencyOut> LatencyWindows::recall_report() const {
  std::lock_guard guard(recall_mutex_);
  if (recall_.empty()) return std::nullopt;
  RecallLatencyOut out;
  out.count = recall_.size();
  out.selective_count = static_cast<uint64_t>(
      std::count_if(recall_.begin(), recall_.end(), [](const RecallSample& s) { return s.selective; }));
  std::vector<uint64_t> values;
  values.reserve(recall_.size());
  // Copies one field of each sample, chosen by member pointer, and sorts it for the percentile
  // lookup. The order of the window itself is not touched.
  auto pair_of = [&](uint64_t RecallSample::*field) {
    values.clear();
    for (const RecallSample& s : recall_) values.push_back(s.*field);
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

std::optional<RememberLatencyOut> LatencyWindows::remember_report() const {
  // remember_samples takes and releases remember_mutex_, so this method must not hold it here; the
  // sorting that follows runs unlocked on the copy.
  const std::vector<RememberLatencySample> samples = remember_samples();
  if (samples.empty()) return std::nullopt;
  RememberLatencyOut out;
  out.count = samples.size();
  std::vector<uint64_t> values;
  values.reserve(samples.size());
  // The maximum is the last value after sorting, so the sort must come first. With samples of 10,
  // 40 and 20 it is 40.
  auto triple_of = [&](uint64_t RememberLatencySample::*field) {
    values.clear();
    for (const RememberLatencySample& s : samples) values.push_back(s.*field);
    std::sort(values.begin(), values.end());
    return LatencyTriple{latency_percentile(values, 50), latency_percentile(values, 95), values.back()};
  };
  out.lock1_wait = triple_of(&RememberLatencySample::lock1_wait_us);
  out.embed_total = triple_of(&RememberLatencySample::embed_total_us);
  out.query_embed = triple_of(&RememberLatencySample::query_embed_us);
  out.lock2_wait = triple_of(&RememberLatencySample::lock2_wait_us);
  out.commit = triple_of(&RememberLatencySample::commit_us);
  out.fsync = triple_of(&RememberLatencySample::fsync_us);
  out.similar_vector = triple_of(&RememberLatencySample::similar_vector_us);
  out.similar_fts = triple_of(&RememberLatencySample::similar_fts_us);
  out.total = triple_of(&RememberLatencySample::total_us);
  // Piece counts share the triple's form with the times but are not microseconds.
  out.chunk_count = triple_of(&RememberLatencySample::pieces);
  return out;
}

}  // namespace tq::engine
