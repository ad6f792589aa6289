// The records of the store's upkeep that the Store's maintenance methods
// take and give: what a compaction pass is asked to do and what came of it,
// the reclaim result, the live breakdown of diagnostics and the latency
// samples and reports. Plain values; the operations are Store methods
// (compaction_pass.cc, maintenance_*.cc, report_*.cc, latency_windows.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "backup/backup_key.h"
#include "store/compaction.h"
#include "store/compaction_inputs.h"
#include "store/placement_settings.h"
#include "store/purge_rule.h"
#include "store/storage_report.h"
#include "vector/training_vectors.h"

namespace tq::backup {
struct SnapshotOutcome;
}  // namespace tq::backup

namespace tq::engine {

class SharedStore;

// What the daemon's scheduled pass is told.
struct CompactionPassOptions {
  std::optional<vector::RefitOptions> refit;
  bool connector_retention_on = true;
  uint64_t connector_retention_ms = store::kDefaultConnectorRetentionMs;
  // Given only when placement is enabled.
  std::optional<store::PlacementSettings> placement;
  // None: every sealed segment is an input.
  std::optional<store::CompactionSettings> settings;
  uint64_t forgotten_retention_ms = store::kDefaultForgottenRetentionMs;
  // Plan with the store's own codebook, vector count and dictionaries.
  bool use_in_memory = true;
};

// A compaction asked for by a method (the reclaim, the administration
// method, a scheduled pass run under the caller's lock).
struct CompactionRequest {
  std::optional<vector::RefitOptions> refit;
  uint64_t memory_retention_ms = store::kDefaultForgottenRetentionMs;
  // None: forgotten connector content follows the memory retention.
  std::optional<uint64_t> connector_retention_ms;
  // None: an unrestricted pass over every sealed segment.
  std::optional<store::CompactionSettings> limits;
  // Must outlive the call.
  const store::PlacementPlan* placement_plan = nullptr;
  // Plan with the sidecar's vector count and the store's codebook, so that
  // a refit starts from what is in memory.
  bool refit_from_sidecar = false;
  // Plan with the store's codebook and dictionaries, as loaded from the log
  // and kept in step with it, instead of walking the segments for them.
  bool plan_from_store_state = false;
};

// The limits of a reclaim: small segments below 4 MiB, 8 of them make a
// merge, at most 256 MiB relocated, a live target of 77 % and purge-due
// segments first. The storage report counts against its own 70 % target.
store::CompactionSettings maintenance_limits();

// Skipped (nothing ran: a pass already running, nothing to do) or the
// record of a published pass.
struct CompactionOutcome {
  std::optional<store::PublishResult> published;

  bool skipped() const { return !published.has_value(); }
};

struct ReclaimOutcome {
  bool compacted = false;
  uint64_t relocated = 0;  // records moved by the pass

  bool operator==(const ReclaimOutcome&) const = default;
};

// The split of the live memories that diagnostics shows beside its count.
struct LiveBreakdown {
  uint64_t live = 0;
  uint64_t listable = 0;
  uint64_t superseded = 0;
  uint64_t pending = 0;
  uint64_t in_archived_partitions = 0;  // overlaps the others
  uint64_t listable_in_current_partition = 0;

  bool operator==(const LiveBreakdown&) const = default;
};

// What measuring the forgotten-record detail reads: the folder, the places
// of every forgotten memory record (segment id, offset), ascending, and the
// store's file system. Copied under the caller's hold of the store, so the
// measuring itself needs none; the file system outlives the store's hold
// only while the store stays open.
struct ForgottenPlaces {
  std::filesystem::path dir;
  std::vector<std::pair<uint64_t, uint64_t>> locations;
  store::FileSystem* file_system = nullptr;
};

// Reads the forgotten records at the places (at most 300,000 of them) for
// their figures, skipping any it cannot read.
store::TombstoneDetail measure_forgotten_places(const ForgottenPlaces& places, uint64_t now_unix_ms);

// --- Latency figures --------------------------------------------------------

inline constexpr size_t kLatencyWindowSamples = 512;

// One recall's stage timings in microseconds.
struct RecallSample {
  uint64_t lock_wait = 0;
  uint64_t embed = 0;
  uint64_t vector = 0;
  uint64_t fts = 0;
  uint64_t fuse = 0;
  uint64_t expand = 0;
  uint64_t total = 0;
  bool selective = false;

  bool operator==(const RecallSample&) const = default;
};

// Whole microseconds of a duration (seconds times a million plus the
// nanoseconds divided by a thousand); a negative duration counts as 0.
uint64_t duration_micros(std::chrono::nanoseconds d);

struct LatencyPair {
  uint64_t p50 = 0;
  uint64_t p95 = 0;
  bool operator==(const LatencyPair&) const = default;
};

struct RecallLatencyOut {
  uint64_t count = 0;
  uint64_t selective_count = 0;
  LatencyPair lock_wait, embed, vector, fts, fuse, expand, total;

  bool operator==(const RecallLatencyOut&) const = default;
};

struct LatencyTriple {
  uint64_t p50 = 0;
  uint64_t p95 = 0;
  uint64_t max = 0;
  bool operator==(const LatencyTriple&) const = default;
};

struct RememberLatencyOut {
  uint64_t count = 0;
  LatencyTriple lock1_wait, embed_total, query_embed, lock2_wait, commit, fsync, similar_vector, similar_fts, total,
      chunk_count;

  bool operator==(const RememberLatencyOut&) const = default;
};

}  // namespace tq::engine
