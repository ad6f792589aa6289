// The parts of the diagnostics report that are records of their own: the
// live-object breakdown, storage report, last compaction pass, latency
// figures, placement summary, recall hook counters, reranker state, degraded
// record positions, recovery losses and per-connector state; and the records
// of neighbouring services the report carries (exit ledger summary, model
// worker status, watcher health, last backup, relay state).
#pragma once

#include "catalogue/record_meta.h"

namespace tq::catalogue {

// The store's count of live objects by kind; no JSON form of its own.
struct LiveObjectBreakdown {
  uint64_t live = 0;
  uint64_t listable = 0;
  uint64_t superseded = 0;
  uint64_t pending = 0;
  uint64_t in_archived_partitions = 0;
  uint64_t listable_in_current_partition = 0;
};

// debug_text finds a record's fields through TQ_FIELDS, so a new member needs its own TQ_FIELD
// entry before it shows up in a log line. The entries' order is the order of the text.
TQ_RECORD(LiveObjectBreakdown, kResult, "")
TQ_FIELDS(TQ_FIELD(live).usize(), TQ_FIELD(listable).usize(), TQ_FIELD(superseded).usize(),
          TQ_FIELD(pending).usize(), TQ_FIELD(in_archived_partitions).usize(),
          TQ_FIELD(listable_in_current_partition).usize())

struct LiveBreakdownOut {
  uint64_t listable = 0;
  uint64_t superseded = 0;
  uint64_t pending = 0;
  uint64_t in_archived_partitions = 0;
  uint64_t listable_in_current_partition = 0;

  // Copies everything except live, which this record leaves out. The braces fill the members by
  // position and all are uint64_t, so reordering either list would swap counts without a compile
  // error. For instance, live 12, listable 7, superseded 3, pending 1, in_archived_partitions 1
  // and listable_in_current_partition 4 become 7, 3, 1, 1, 4.
  static LiveBreakdownOut from(const LiveObjectBreakdown& b) {
    return {b.listable, b.superseded, b.pending, b.in_archived_partitions, b.listable_in_current_partition};
  }
};

TQ_RECORD(LiveBreakdownOut, kResult, "Split of `live_count`.")
TQ_FIELDS(TQ_FIELD(listable).usize().desc("Listable by `list_memories`."),
          TQ_FIELD(superseded).usize().desc("Hidden: superseded."),
          TQ_FIELD(pending).usize().desc("Hidden: unreviewed inferences."),
          TQ_FIELD(in_archived_partitions).usize().desc("In archived partitions."),
          TQ_FIELD(listable_in_current_partition).usize().desc("Listable in the current partition."))

struct StorageReportOut {
  // The report has two measuring times, this one and tombstone_detail_measured_at_unix_ms, so the
  // tombstone detail may be older or newer than the other figures. Don't read the two as one
  // snapshot.
  uint64_t measured_at_unix_ms = 0;
  uint64_t segment_count = 0;
  uint64_t sealed_segment_count = 0;
  uint64_t payload_bytes = 0;
  uint64_t live_bytes = 0;
  uint64_t reclaimable_bytes = 0;
  uint64_t segments_below_live_target = 0;
  uint64_t tombstoned_index_entries = 0;
  // The empty braces zero all four buckets; a default-initialised std::array of integers would
  // hold indeterminate values. The length is fixed, so an untouched report still prints [0, 0, 0,
  // 0].
  std::array<uint64_t, 4> tombstones_by_created_age{};
  uint64_t forgotten_content_bytes = 0;
  uint64_t forgotten_memory_content_bytes = 0;
  uint64_t stub_bytes = 0;
  std::array<uint64_t, 4> tombstones_by_deleted_age{};
  bool tombstone_detail_truncated = false;
  uint64_t tombstone_detail_measured_at_unix_ms = 0;
};

TQ_RECORD(StorageReportOut, kResult, "")
TQ_FIELDS(TQ_FIELD(measured_at_unix_ms), TQ_FIELD(segment_count).usize(), TQ_FIELD(sealed_segment_count).usize(),
          TQ_FIELD(payload_bytes), TQ_FIELD(live_bytes), TQ_FIELD(reclaimable_bytes),
          TQ_FIELD(segments_below_live_target).usize(), TQ_FIELD(tombstoned_index_entries).usize(),
          TQ_FIELD(tombstones_by_created_age).usize(), TQ_FIELD(forgotten_content_bytes),
          TQ_FIELD(forgotten_memory_content_bytes), TQ_FIELD(stub_bytes),
          TQ_FIELD(tombstones_by_deleted_age).usize(), TQ_FIELD(tombstone_detail_truncated),
          TQ_FIELD(tombstone_detail_measured_at_unix_ms))

struct CompactionPassOut {
  uint64_t started_unix_ms = 0;
  // The default is an empty string, which is none of the four words, so whoever builds the record
  // has to set it even when the pass found nothing to do.
  std::string outcome;  // "compacted", "nothing_to_do", "stopped" or "failed"
  uint64_t elapsed_ms = 0;
  uint64_t relocated_bytes = 0;
  bool codebook_refit = false;
  uint64_t deferred_segments = 0;
  // The optional keeps a pass without a checkpoint apart from an id of 0: debug_text shows None
  // for one and Some(0) for the other.
  std::optional<uint64_t> checkpoint_id;
};

TQ_RECORD(CompactionPassOut, kResult, "")
TQ_FIELDS(TQ_FIELD(started_unix_ms), TQ_FIELD(outcome), TQ_FIELD(elapsed_ms), TQ_FIELD(relocated_bytes),
          TQ_FIELD(codebook_refit), TQ_FIELD(deferred_segments).usize(), TQ_FIELD(checkpoint_id))

// Percentiles of recent recall calls per phase, in microseconds.
struct RecallLatencyOut {
  // The percentiles start at 0, so while count is 0 they say nothing about speed. Look at count
  // before reading a 0 as a fast phase.
  uint64_t count = 0;
  uint64_t selective_count = 0;
  // Percentiles of separate phases don't add up to those of the total. Take two calls that spend
  // 10 and 0 on the lock wait, and 0 and 10 on embedding: the top value of each phase is 10, yet
  // both totals are 10, not 20.
  uint64_t lock_wait_p50_us = 0, lock_wait_p95_us = 0;
  uint64_t embed_p50_us = 0, embed_p95_us = 0;
  uint64_t vector_p50_us = 0, vector_p95_us = 0;
  uint64_t fts_p50_us = 0, fts_p95_us = 0;
  uint64_t fuse_p50_us = 0, fuse_p95_us = 0;
  uint64_t expand_p50_us = 0, expand_p95_us = 0;
  uint64_t total_p50_us = 0, total_p95_us = 0;
};

TQ_RECORD(RecallLatencyOut, kResult, "")
TQ_FIELDS(TQ_FIELD(count).usize(), TQ_FIELD(selective_count).usize(),
          TQ_FIELD(lock_wait_p50_us), TQ_FIELD(lock_wait_p95_us), TQ_FIELD(embed_p50_us), TQ_FIELD(embed_p95_us),
          TQ_FIELD(vector_p50_us), TQ_FIELD(vector_p95_us), TQ_FIELD(fts_p50_us), TQ_FIELD(fts_p95_us),
          TQ_FIELD(fuse_p50_us), TQ_FIELD(fuse_p95_us), TQ_FIELD(expand_p50_us), TQ_FIELD(expand_p95_us),
          TQ_FIELD(total_p50_us), TQ_FIELD(total_p95_us))

// Percentiles and maxima of recent remember calls per phase, in
// microseconds, and of the chunks per call.
struct RememberLatencyOut {
  uint64_t count = 0;
  // The maximum shows what p95 hides: if one call in 100 takes a whole second, p95 stays with the
  // ordinary calls and the maximum alone reveals the slow one.
  uint64_t lock1_wait_p50_us = 0, lock1_wait_p95_us = 0, lock1_wait_max_us = 0;
  uint64_t embed_total_p50_us = 0, embed_total_p95_us = 0, embed_total_max_us = 0;
  uint64_t query_embed_p50_us = 0, query_embed_p95_us = 0, query_embed_max_us = 0;
  uint64_t lock2_wait_p50_us = 0, lock2_wait_p95_us = 0, lock2_wait_max_us = 0;
  uint64_t commit_p50_us = 0, commit_p95_us = 0, commit_max_us = 0;
  uint64_t fsync_p50_us = 0, fsync_p95_us = 0, fsync_max_us = 0;
  uint64_t similar_vector_p50_us = 0, similar_vector_p95_us = 0, similar_vector_max_us = 0;
  uint64_t similar_fts_p50_us = 0, similar_fts_p95_us = 0, similar_fts_max_us = 0;
  uint64_t total_p50_us = 0, total_p95_us = 0, total_max_us = 0;
  // These share the type and the p50, p95 and max naming of the times above but lack the _us
  // suffix, so code that scales the figures as times has to leave them out.
  uint64_t chunk_count_p50 = 0, chunk_count_p95 = 0, chunk_count_max = 0;
};

TQ_RECORD(RememberLatencyOut, kResult, "")
TQ_FIELDS(TQ_FIELD(count).usize(),
          TQ_FIELD(lock1_wait_p50_us), TQ_FIELD(lock1_wait_p95_us), TQ_FIELD(lock1_wait_max_us),
          TQ_FIELD(embed_total_p50_us), TQ_FIELD(embed_total_p95_us), TQ_FIELD(embed_total_max_us),
          TQ_FIELD(query_embed_p50_us), TQ_FIELD(query_embed_p95_us), TQ_FIELD(query_embed_max_us),
          TQ_FIELD(lock2_wait_p50_us), TQ_FIELD(lock2_wait_p95_us), TQ_FIELD(lock2_wait_max_us),
          TQ_FIELD(commit_p50_us), TQ_FIELD(commit_p95_us), TQ_FIELD(commit_max_us),
          TQ_FIELD(fsync_p50_us), TQ_FIELD(fsync_p95_us), TQ_FIELD(fsync_max_us),
          TQ_FIELD(similar_vector_p50_us), TQ_FIELD(similar_vector_p95_us), TQ_FIELD(similar_vector_max_us),
          TQ_FIELD(similar_fts_p50_us), TQ_FIELD(similar_fts_p95_us), TQ_FIELD(similar_fts_max_us),
          TQ_FIELD(total_p50_us), TQ_FIELD(total_p95_us), TQ_FIELD(total_max_us),
          TQ_FIELD(chunk_count_p50), TQ_FIELD(chunk_count_p95), TQ_FIELD(chunk_count_max))

struct PlacementSummaryOut {
  uint64_t tracked_keys = 0;
  uint64_t tracked_bytes = 0;
  std::optional<uint64_t> snapshot_age_ms;  // none: no placement.stats yet
};

TQ_RECORD(PlacementSummaryOut, kResult, "Usage-tracking summary.")
TQ_FIELDS(TQ_FIELD(tracked_keys).usize().desc("Keys with usage stats."),
          TQ_FIELD(tracked_bytes).desc("Bytes across tracked keys."),
          TQ_FIELD(snapshot_age_ms).desc("Age of the stats snapshot."))

// Process-wide counters of the recall hook, copied into each report.
struct HookOut {
  // Within one process, subtracting an earlier report from a later one gives the activity in
  // between: recalls of 120 and then 150 mean 30 calls. That doesn't work for slowest_ms, which
  // isn't a sum.
  uint64_t recalls = 0;
  uint64_t over_budget = 0;
  uint64_t slowest_ms = 0;
};

TQ_RECORD(HookOut, kResult, "")
TQ_FIELDS(TQ_FIELD(recalls), TQ_FIELD(over_budget), TQ_FIELD(slowest_ms))

struct RerankerOut {
  bool loaded = false;
  // Stored, not computed: nothing here ties it to loaded and pool, so the code that fills the
  // record must keep the three in step. A loaded model with a pool of 0 has active false, since
  // there are no candidates to rerank.
  bool active = false;  // loaded and pool > 0
  uint64_t pool = 0;
  uint64_t errors = 0;
  bool stalled = false;
  uint64_t stalled_skips = 0;
};

TQ_RECORD(RerankerOut, kResult, "Cross-encoder reranker state.")
TQ_FIELDS(TQ_FIELD(loaded).desc("Whether a reranker model is loaded."),
          TQ_FIELD(active).desc("Whether recall runs it."),
          TQ_FIELD(pool).usize().desc("Candidates reranked per recall."),
          TQ_FIELD(errors).desc("Recalls that fell back unreranked."),
          TQ_FIELD(stalled), TQ_FIELD(stalled_skips))

struct DegradedRecordOut {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
};

TQ_RECORD(DegradedRecordOut, kResult, "")
TQ_FIELDS(TQ_FIELD(segment_id), TQ_FIELD(offset))

struct RecoveryLossOut {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t bytes_discarded = 0;
  uint64_t valid_records_discarded = 0;
  std::string torn_copy;
  // A discarded span of 100 MiB would leave a copy of 64 MiB and set this flag, so take the size
  // of the loss from bytes_discarded and not from the copy.
  bool torn_copy_truncated = false;  // copies are cut at 64 MiB
};

TQ_RECORD(RecoveryLossOut, kResult, "One truncated span.")
TQ_FIELDS(TQ_FIELD(segment_id), TQ_FIELD(offset), TQ_FIELD(bytes_discarded),
          TQ_FIELD(valid_records_discarded).usize(), TQ_FIELD(torn_copy), TQ_FIELD(torn_copy_truncated))

struct ConnectorFailureOut {
  // This shape serves two lists of ConnectorDiagnosticsOut, failures and retrying_files, so a
  // change to it shows in both.
  std::string source_uri;
  std::string error;
};

TQ_RECORD(ConnectorFailureOut, kResult, "")
TQ_FIELDS(TQ_FIELD(source_uri), TQ_FIELD(error))

// A file the folder walk left out as private, with the private check's
// reason.
struct PrivateFileOut {
  std::string source_uri;
  std::string reason;
};

TQ_RECORD(PrivateFileOut, kResult, "")
TQ_FIELDS(TQ_FIELD(source_uri), TQ_FIELD(reason))

struct ConnectorDiagnosticsOut {
  std::string id;
  std::string root;
  // The struct doesn't enforce this sum: with synced 40 and failed 2, the code that fills it must
  // put 42 here. The cataloged and private files have their own counts and aren't part of it.
  uint64_t files = 0;  // synced plus failed
  uint64_t synced = 0;
  std::optional<uint64_t> cataloged;
  uint64_t failed = 0;
  // A plain string and not an optional, so test for empty before parsing it as a time.
  std::string last_sync;  // RFC 3339 UTC, or empty when never attempted
  std::vector<ConnectorFailureOut> failures;
  uint64_t duplicate_live_sources = 0;
  std::optional<std::string> kind;
  std::optional<uint64_t> members;
  std::optional<uint64_t> members_failed;
  std::optional<uint64_t> last_container_bytes;
  std::optional<uint64_t> members_skipped_do_not_remember;
  std::vector<std::string> export_files_skipped;
  uint64_t pass_budget_exhausted = 0;
  uint64_t pending_files = 0;
  uint64_t reindex_remaining_files = 0;
  uint64_t injection_flagged_chunks = 0;
  uint64_t secret_redacted_chunks = 0;
  bool skipped_missing_root = false;
  // The vector itself takes any number of entries, so the cap has to be applied by the code that
  // fills it. private_files has no such cap and grows with the number of private files.
  std::vector<ConnectorFailureOut> retrying_files;  // at most 10
  uint64_t private_files_skipped = 0;
  std::vector<PrivateFileOut> private_files;  // every one, in source URI order
};

// The markers omit_empty, omit_false and not_required don't affect debug_text, which prints each
// listed field: a connector with nothing to report still logs skipped_missing_root: false and
// private_files: [].
TQ_RECORD(ConnectorDiagnosticsOut, kResult, "")
TQ_FIELDS(TQ_FIELD(id), TQ_FIELD(root),
          TQ_FIELD(files).usize().desc("Files attempted (synced plus failed)."),
          TQ_FIELD(synced).usize(),
          TQ_FIELD(cataloged).usize().desc("Files listed but not content-extractable."),
          TQ_FIELD(failed).usize(),
          TQ_FIELD(last_sync).desc("RFC 3339 time of the last sync attempt."),
          TQ_FIELD(failures).desc("Failed sources and why."),
          TQ_FIELD(duplicate_live_sources).usize().desc("Sources with several live sync records."),
          TQ_FIELD(kind),
          TQ_FIELD(members).usize(),
          TQ_FIELD(members_failed).usize(),
          TQ_FIELD(last_container_bytes),
          TQ_FIELD(members_skipped_do_not_remember),
          TQ_FIELD(export_files_skipped).omit_empty(),
          TQ_FIELD(pass_budget_exhausted).not_required().def(0),
          TQ_FIELD(pending_files).usize().not_required().def(0),
          TQ_FIELD(reindex_remaining_files).usize().not_required().def(0),
          TQ_FIELD(injection_flagged_chunks).not_required().def(0),
          TQ_FIELD(secret_redacted_chunks).not_required().def(0),
          TQ_FIELD(skipped_missing_root).omit_false(),
          TQ_FIELD(retrying_files).omit_empty(),
          TQ_FIELD(private_files_skipped)
              .usize()
              .not_required()
              .def(0)
              .desc("Files the walk left out because the private check found them private."),
          TQ_FIELD(private_files).omit_empty().desc("The files left out as private and why."))

// The exit ledger's summary of abnormal exits and panics.
struct ExitSnapshot {
  std::string version;
  uint64_t abnormal_exits_total = 0;
  uint64_t abnormal_exits_this_version = 0;
  uint64_t abnormal_exits_this_version_recent = 0;
  uint64_t panics_this_version = 0;
  // std::map sorts its keys as plain strings and not as version numbers, so "1.10.0" comes before
  // "1.9.0". The last entry therefore needn't be the newest version.
  std::map<std::string, uint64_t> by_version;
  std::optional<uint64_t> last_abnormal_unix_ms;
  std::optional<std::string> isolation_rule;  // "panic_this_version" or "two_abnormal_exits_within_7_days"
};

TQ_RECORD(ExitSnapshot, kResult, "")
TQ_FIELDS(TQ_FIELD(version), TQ_FIELD(abnormal_exits_total), TQ_FIELD(abnormal_exits_this_version),
          TQ_FIELD(abnormal_exits_this_version_recent), TQ_FIELD(panics_this_version), TQ_FIELD(by_version),
          TQ_FIELD(last_abnormal_unix_ms), TQ_FIELD(isolation_rule))

// One model worker's state.
struct WorkerStatus {
  std::string kind;  // "embedder", "embedder_query", "reranker", "reasoning"
  bool running = false;
  bool busy = false;
  uint64_t crash_count = 0;
  uint64_t consecutive_connect_failures = 0;
  std::optional<uint32_t> pid;
  std::optional<std::string> last_error;
};

// busy and consecutive_connect_failures carry omit markers, so a JSON reader should take a missing
// one as false or 0. A log line made by debug_text still names both.
TQ_RECORD(WorkerStatus, kResult, "")
TQ_FIELDS(TQ_FIELD(kind), TQ_FIELD(running), TQ_FIELD(busy).omit_false(), TQ_FIELD(crash_count),
          TQ_FIELD(consecutive_connect_failures).omit_zero(), TQ_FIELD(pid), TQ_FIELD(last_error))

// The connector watcher's health record.
struct WatcherHealth {
  std::string mode;  // "native", "polling" or "off"
  std::vector<std::string> unwatched_connectors;
  // There is no optional here, so 0 is the value before an event has been recorded. Read as a time
  // it is 1 January 1970, and an age worked out from it would be decades long.
  uint64_t last_event_unix_ms = 0;
  uint64_t last_full_walk_unix_ms = 0;
  uint64_t watch_errors = 0;
  uint64_t silent_misses = 0;
  // In seconds, unlike the two times above: a gap of 30 has to become 30000 before it is compared
  // with a difference of unix_ms values.
  uint64_t watchdog_gap_secs = 0;
};

TQ_RECORD(WatcherHealth, kResult, "")
TQ_FIELDS(TQ_FIELD(mode), TQ_FIELD(unwatched_connectors), TQ_FIELD(last_event_unix_ms),
          TQ_FIELD(last_full_walk_unix_ms), TQ_FIELD(watch_errors), TQ_FIELD(silent_misses),
          TQ_FIELD(watchdog_gap_secs))

// The last daily backup, from last_daily_backup.json.
struct LastBackup {
  uint64_t at_unix_ms = 0;
  std::string snapshot_id;
  uint64_t bytes_written = 0;
};

TQ_RECORD(LastBackup, kResult, "")
TQ_FIELDS(TQ_FIELD(at_unix_ms), TQ_FIELD(snapshot_id), TQ_FIELD(bytes_written))

// The relay client's state as the daemon reads it from relay_status.json.
struct RelayDiagnosis {
  std::string state;
  std::optional<std::string> detail;
  // Subtracted from updated_unix_ms, this tells how long the state had lasted at the last update:
  // 1000 and 61000 give 60 seconds. The daemon's view is no fresher than the file it read.
  uint64_t since_unix_ms = 0;
  uint64_t updated_unix_ms = 0;
};

TQ_RECORD(RelayDiagnosis, kResult, "")
TQ_FIELDS(TQ_FIELD(state), TQ_FIELD(detail), TQ_FIELD(since_unix_ms), TQ_FIELD(updated_unix_ms))

}  // namespace tq::catalogue
