// The remember latency report over the remember window that saving keeps.
#include <algorithm>

#include "engine/store.h"

namespace tq::engine {

// Computes from its own copy of the samples, so all figures belong to the same set even if saves
// are recorded meanwhile.
std::optional<RememberLatencyOut> Store::remember_latency_report() const {
  const std::vector<RememberLatencySample> samples = remember_latency_samples();
  if (samples.empty()) return std::nullopt;
  RememberLatencyOut out;
  out.count = samples.size();
  std::vector<uint64_t> values;
  values.reserve(samples.size());
  // Gives the 50th and 95th percentiles and the maximum. The values must be sorted first, as the
  // last one is taken for the maximum; it exists because an empty window has already returned.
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
  // This is a number of pieces, not a time, put through the same three figures.
  out.chunk_count = triple_of(&RememberLatencySample::pieces);
  return out;
}

}  // namespace tq::engine
