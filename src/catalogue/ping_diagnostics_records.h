// Records of the ping tool (alive, version, uptime, store and model; never
// waits for the store) and of the diagnostics tool (the whole health report
// of the daemon and its store).
#pragma once

#include "catalogue/diagnostics_detail_records.h"
#include "catalogue/partition_records.h"
#include "catalogue/reasoning_records.h"
#include "catalogue/record_meta.h"
#include "catalogue/tool_status.h"

namespace tq::catalogue {

// Defines two health answers of different weight: PingResult, filled without waiting for the
// store, and DiagnosticsResult, which gathers store, index, models, connectors and start-up into
// one report. Neither tool takes arguments. Ping gives degraded as a quick hint, and diagnostics
// holds the detail behind it in degraded_reason, degraded_records and recovery_losses. Many parts
// of the report are optional, so a client has to cope with absent ones.
struct PingParams {};

TQ_RECORD(PingParams, kParams, "")
TQ_FIELDS()

struct PingResult {
  bool alive = true;
  std::string version;
  uint64_t uptime_seconds = 0;
  std::optional<std::string> store_dir;   // written as null when absent
  std::optional<std::string> model_path;  // written as null when absent
  // Has three states, true, false and unknown, so code testing it must not read none as healthy.
  std::optional<bool> degraded;           // none: not known yet on this connection
  // Text for people: a remote caller gets the fixed kRemoteDegradedReason, so the cause cannot be
  // parsed from it.
  std::optional<std::string> degraded_reason;
  std::optional<std::string> bound_partition;
};

// Just store_dir and model_path carry null_when_absent(), so clients can count on finding those
// two keys; the other optional fields have no such mark. A field that had to be read from the
// store would make ping wait, and a busy store could then no longer be told from a dead daemon.
TQ_RECORD(PingResult, kResult,
          "`ping`'s result, deliberately tiny, and never grown to carry anything that needs the store.")
TQ_FIELDS(TQ_FIELD(alive).desc("Always `true` when this call returns at all."),
          TQ_FIELD(version).desc("This program's own version; cheap to include."),
          TQ_FIELD(uptime_seconds).desc("Seconds since this connection's `TavelQuornServer` was constructed."),
          TQ_FIELD(store_dir).null_when_absent()
              .desc("The canonical store directory, when this server was told it up front."),
          TQ_FIELD(model_path).null_when_absent()
              .desc("The embedder model path, same as `diagnostics`' `model_path`."),
          TQ_FIELD(degraded).desc("`diagnostics`' `degraded` flag."),
          TQ_FIELD(degraded_reason).desc("Set with `degraded: true`: one line per reason."),
          TQ_FIELD(bound_partition).desc("Partition this connection was bound to at connect time."))

// The degraded reason a remote caller gets in place of the store's own.
inline constexpr std::string_view kRemoteDegradedReason =
    "this store opened degraded; run diagnostics on the computer that holds it for detail";

struct DiagnosticsParams {};

TQ_RECORD(DiagnosticsParams, kParams, "")
TQ_FIELDS()

// Start-up timing of the store.
struct StartupOut {
  uint64_t open_ms = 0;
  std::optional<uint64_t> checkpoint_age_s;
};

TQ_RECORD(StartupOut, kResult, "")
TQ_FIELDS(TQ_FIELD(open_ms), TQ_FIELD(checkpoint_age_s))

struct DiagnosticsResult {
  std::string version;
  // A plain string here but optional in PingResult: ping can answer without having been told the
  // directory.
  std::string store_dir;
  uint64_t live_count = 0;
  std::optional<LiveBreakdownOut> live_breakdown;
  std::string search_mode;  // "exact" or "approximate"
  std::string embedding_model_id;
  // Sixteen bits wide, so an embedding model can have at most 65,535 dimensions.
  uint16_t embedding_dim = 0;
  std::optional<std::string> model_path;
  uint64_t uptime_seconds = 0;
  bool verbose_logging = false;
  uint64_t tombstoned_index_entries = 0;
  PlacementSummaryOut placement;
  uint32_t chunker_version = 7;
  std::string format_versions;
  std::optional<StorageReportOut> storage;
  std::optional<std::string> storage_summary;
  std::optional<CompactionPassOut> last_compaction;
  std::optional<ExitSnapshot> process_health;
  std::optional<WatcherHealth> connector_watcher;
  std::optional<std::vector<WorkerStatus>> model_workers;  // none rather than empty
  std::optional<RecallLatencyOut> recall_latency;
  // Reading p50 against max shows outliers: for calls of 10, 12, 14, 16 and 400 ms, p50 is 14
  // while max is 400.
  std::optional<RememberLatencyOut> remember_latency;
  std::vector<ConnectorDiagnosticsOut> connectors;
  // Concerns records skipped in recovery. Live records that fail their integrity check are counted
  // apart in unreadable_live_records, so a health check has to look at both.
  bool degraded = false;
  std::vector<DegradedRecordOut> degraded_records;
  // A different kind of loss from degraded_records: there a record was skipped, here a span was
  // cut off.
  std::vector<RecoveryLossOut> recovery_losses;
  std::vector<std::string> torn_files;
  uint64_t unreadable_live_records = 0;
  // Detail for one record; with unreadable_live_records at 3, the other two are known by number
  // alone.
  std::optional<DegradedRecordOut> first_unreadable_live_record;
  uint64_t over_cap_live_chunks = 0;
  std::optional<PartitionOut> current_partition;
  // Two of the states carry more text after a colon, so compare the start of the string for
  // in_progress and failed, and the whole string for idle and ready.
  std::string reasoning_model_provisioning;
  ReasoningHardwareOut reasoning_hardware;
  ReasoningTierOut reasoning_tier;
  std::optional<std::string> degraded_reason;
  StartupOut startup;
  HookOut hook;
  std::optional<LastBackup> last_backup;
  std::optional<RelayDiagnosis> relay;
  RerankerOut reranker;
  std::optional<std::string> reasoning_accelerator;
  std::optional<ReasoningBenchmarkOut> reasoning_benchmark;  // never set by the report builder
  ToolStatus status = ToolStatus::kOk;
  std::optional<std::string> message;
  // Separate from message: an empty store is no fault, so note can be set while status is ok and
  // message is none.
  std::optional<std::string> note;
  std::optional<std::string> bound_partition;
};

// The table follows the order of the struct and names each member once, so a new member needs an
// entry here too to be part of the record.
TQ_RECORD(DiagnosticsResult, kResult, "")
TQ_FIELDS(TQ_FIELD(version),
          TQ_FIELD(store_dir),
          TQ_FIELD(live_count).usize(),
          TQ_FIELD(live_breakdown).desc("Why `list_memories` may show fewer than `live_count`."),
          TQ_FIELD(search_mode).desc("\"exact\" or \"approximate\"."),
          TQ_FIELD(embedding_model_id),
          TQ_FIELD(embedding_dim),
          TQ_FIELD(model_path).desc("Embedder model file in use."),
          TQ_FIELD(uptime_seconds),
          TQ_FIELD(verbose_logging),
          TQ_FIELD(tombstoned_index_entries).usize(),
          TQ_FIELD(placement),
          TQ_FIELD(chunker_version),
          TQ_FIELD(format_versions).unlisted(),
          TQ_FIELD(storage).desc("Segment sizes and reclaimable bytes."),
          TQ_FIELD(storage_summary).desc("One plain sentence on forgotten data, stubs and reclaimable space."),
          TQ_FIELD(last_compaction).desc("Last compaction tick."),
          TQ_FIELD(process_health),
          TQ_FIELD(connector_watcher),
          TQ_FIELD(model_workers),
          TQ_FIELD(recall_latency).desc("Recall p50/p95 over recent calls."),
          TQ_FIELD(remember_latency).desc("Remember p50/p95/max over recent calls, split by phase."),
          TQ_FIELD(connectors).desc("Per-connector sync state."),
          TQ_FIELD(degraded).desc("Recovery skipped at least one corrupt record."),
          TQ_FIELD(degraded_records).desc("Records recovery skipped."),
          TQ_FIELD(recovery_losses).desc("Spans recovery truncated."),
          TQ_FIELD(torn_files).desc("`.torn` files in the store directory."),
          TQ_FIELD(unreadable_live_records).usize().desc("Live records that failed their integrity check."),
          TQ_FIELD(first_unreadable_live_record),
          TQ_FIELD(over_cap_live_chunks).usize().desc("Live chunks over the size cap."),
          TQ_FIELD(current_partition).desc("This connection's bound partition."),
          TQ_FIELD(reasoning_model_provisioning).desc("\"idle\", \"in_progress: ...\", \"ready\" or \"failed: ...\"."),
          TQ_FIELD(reasoning_hardware),
          TQ_FIELD(reasoning_tier),
          TQ_FIELD(degraded_reason).desc("Why saves are refused, if they are."),
          TQ_FIELD(startup).unlisted(),
          TQ_FIELD(hook).unlisted(),
          TQ_FIELD(last_backup).unlisted(),
          TQ_FIELD(relay).unlisted(),
          TQ_FIELD(reranker).desc("Cross-encoder reranker state."),
          TQ_FIELD(reasoning_accelerator).desc("Where the reasoning model runs."),
          TQ_FIELD(reasoning_benchmark).desc("Latest self-benchmark result."),
          TQ_FIELD(status).desc("\"ok\" or \"degraded\"; see `message`."),
          TQ_FIELD(message).desc("Why `status` is not \"ok\"."),
          TQ_FIELD(note).desc("Set when `live_count` is 0."),
          TQ_FIELD(bound_partition))

}  // namespace tq::catalogue
