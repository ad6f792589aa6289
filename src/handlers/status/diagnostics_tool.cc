/*
 * Builds the diagnostics report in two stages. The first gathers store, connector, model and
 * daemon figures while the store's shared lock is held; the second, with the lock released, counts
 * folder files and, for a remote call, withholds paths. Trouble in a part of the report mostly
 * becomes a note or a missing field instead of a failed call. Remote callers get a reduced report:
 * connectors with a source kind are left out, the live count is lowered by hidden sources, and
 * storage details are omitted.
 */
#include "handlers/status/diagnostics_tool.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <memory>

#include "base/log.h"
#include "base/time.h"
#include "base/version.h"
#include "catalogue/record_json.h"
#include "engine/engine_errors.h"
#include "handlers/engine_error_map.h"
#include "handlers/partitions/partition_views.h"
#include "handlers/result_helpers.h"
#include "handlers/status/daemon_facts.h"
#include "handlers/status/folder_counts.h"
#include "handlers/status/hook_counters.h"
#include "handlers/status/store_versions.h"
#include "handlers/visibility.h"
#include "handlers/withhold_paths.h"
#include "ingest/file_ingest.h"
#include "ingest/watch_bookkeeping.h"
#include "models/model_isolation.h"
#include "models/reasoning_catalogue.h"
#include "models/reasoning_log.h"
#include "records/daemon_state.h"
#include "records/relay_status.h"
#include "sources/source_kind.h"
#include "store/placement_files.h"
#include "store/record.h"

namespace tq::handlers {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kChunkerVersion = 7;
// A limit for each connector, not for the report as a whole.
constexpr size_t kRetryingFilesShown = 10;

void stdio_line(std::string_view text) { base::log_text_with_tag("tavelquorn_stdio", text); }

// Fields keep their names in the copy, except that tombstone_count is reported as
// tombstoned_index_entries.
catalogue::StorageReportOut storage_out(const store::StorageReport& r) {
  catalogue::StorageReportOut out;
  out.measured_at_unix_ms = r.measured_at_unix_ms;
  out.segment_count = r.segment_count;
  out.sealed_segment_count = r.sealed_segment_count;
  out.payload_bytes = r.payload_bytes;
  out.live_bytes = r.live_bytes;
  out.reclaimable_bytes = r.reclaimable_bytes;
  out.segments_below_live_target = r.segments_below_live_target;
  out.tombstoned_index_entries = r.tombstone_count;
  out.tombstones_by_created_age = r.tombstones_by_created_age;
  out.forgotten_content_bytes = r.forgotten_content_bytes;
  out.forgotten_memory_content_bytes = r.forgotten_memory_content_bytes;
  out.stub_bytes = r.stub_bytes;
  out.tombstones_by_deleted_age = r.tombstones_by_deleted_age;
  out.tombstone_detail_truncated = r.tombstone_detail_truncated;
  out.tombstone_detail_measured_at_unix_ms = r.tombstone_detail_measured_at_unix_ms;
  return out;
}

// Filled by position, so the order here must follow the field order of the catalogue record.
// Swapping two figures of the same type would still compile and mislabel them.
catalogue::RecallLatencyOut recall_latency_out(const engine::RecallLatencyOut& r) {
  return {r.count,          r.selective_count, r.lock_wait.p50, r.lock_wait.p95, r.embed.p50, r.embed.p95,
          r.vector.p50,     r.vector.p95,      r.fts.p50,       r.fts.p95,       r.fuse.p50,  r.fuse.p95,
          r.expand.p50,     r.expand.p95,      r.total.p50,     r.total.p95};
}

catalogue::RememberLatencyOut remember_latency_out(const engine::RememberLatencyOut& r) {
  catalogue::RememberLatencyOut out;
  out.count = r.count;
  // Spreads one triple over three flat fields. The chunk_count triple goes through it too, though
  // it holds counts and not times, hence its target names without the "_us" ending.
  const auto set = [](const engine::LatencyTriple& t, uint64_t& p50, uint64_t& p95, uint64_t& max) {
    p50 = t.p50;
    p95 = t.p95;
    max = t.max;
  };
  set(r.lock1_wait, out.lock1_wait_p50_us, out.lock1_wait_p95_us, out.lock1_wait_max_us);
  set(r.embed_total, out.embed_total_p50_us, out.embed_total_p95_us, out.embed_total_max_us);
  set(r.query_embed, out.query_embed_p50_us, out.query_embed_p95_us, out.query_embed_max_us);
  set(r.lock2_wait, out.lock2_wait_p50_us, out.lock2_wait_p95_us, out.lock2_wait_max_us);
  set(r.commit, out.commit_p50_us, out.commit_p95_us, out.commit_max_us);
  set(r.fsync, out.fsync_p50_us, out.fsync_p95_us, out.fsync_max_us);
  set(r.similar_vector, out.similar_vector_p50_us, out.similar_vector_p95_us, out.similar_vector_max_us);
  set(r.similar_fts, out.similar_fts_p50_us, out.similar_fts_p95_us, out.similar_fts_max_us);
  set(r.total, out.total_p50_us, out.total_p95_us, out.total_max_us);
  set(r.chunk_count, out.chunk_count_p50, out.chunk_count_p95, out.chunk_count_max);
  return out;
}

// Text for the log line written when the breakdown and the live count disagree; the report itself
// never carries it.
std::string breakdown_debug(const engine::LiveBreakdown& b) {
  return "LiveObjectBreakdown { live: " + std::to_string(b.live) + ", listable: " + std::to_string(b.listable) +
         ", superseded: " + std::to_string(b.superseded) + ", pending: " + std::to_string(b.pending) +
         ", in_archived_partitions: " + std::to_string(b.in_archived_partitions) +
         ", listable_in_current_partition: " + std::to_string(b.listable_in_current_partition) + " }";
}

// One connector of the registry as the report lists it.
catalogue::ConnectorDiagnosticsOut connector_report_item(
    const state::ConnectorEntry& entry,
    const std::unordered_map<std::string, engine::ConnectorSourceStats>& stats,
    const std::map<std::string, ConnectorPassFigures>& passes, DaemonFacts* facts) {
  // Joins the registry entry with the source statistics and the watcher's passes by connector id.
  // An id unknown to either keeps the default figures, so a newly registered connector is still
  // listed.
  catalogue::ConnectorDiagnosticsOut out;
  out.id = entry.connector_id;
  out.root = entry.root;
  if (auto it = stats.find(entry.connector_id); it != stats.end()) {
    const engine::ConnectorSourceStats& s = it->second;
    out.files = s.files;
    out.synced = s.synced;
    out.failed = s.failed;
    for (const engine::ConnectorFailure& f : s.failures) out.failures.push_back({f.source_uri, f.error});
    out.duplicate_live_sources = s.duplicate_live_sources;
    out.reindex_remaining_files = s.reindex_remaining_files;
    // A time of 0 stands for no sync, so last_sync stays unset instead of showing a date in 1970.
    if (s.last_sync_unix_ms > 0) out.last_sync = base::format_rfc3339_ms(s.last_sync_unix_ms);
  }
  // Must follow the statistics block: for a connector with a kind, members and members_failed
  // repeat the files and failed figures set there.
  if (entry.kind) {
    out.kind = entry.kind;
    out.members = out.files;
    out.members_failed = out.failed;
    const sources::KindReadCounts counts = sources::source_kind_cache_read(entry.root);
    out.last_container_bytes = counts.container_bytes;
    if (sources::is_chat_export_slug(*entry.kind)) out.members_skipped_do_not_remember = counts.skipped_do_not_remember;
  } else {
    // A connector without a kind is a plain folder. The export files that were passed over in it
    // are listed as "path (slug)", so the report shows which kind each one belongs to.
    for (const auto& [path, slug] : sources::walk_notes_for(entry.root)) {
      out.export_files_skipped.push_back(path + " (" + slug + ")");
    }
  }
  if (auto it = passes.find(entry.connector_id); it != passes.end()) {
    out.pass_budget_exhausted = it->second.pass_budget_exhausted;
    out.pending_files = it->second.pending_files;
    out.skipped_missing_root = it->second.skipped_missing_root;
    out.private_files_skipped = it->second.private_files.size();
    for (const auto& [source_uri, reason] : it->second.private_files) out.private_files.push_back({source_uri, reason});
  }
  const auto [flagged, redacted] = ingest::chunk_flag_counts_for(entry.connector_id);
  out.injection_flagged_chunks = flagged;
  out.secret_redacted_chunks = redacted;
  // The daemon's facts may be absent, and then retrying_files stays empty, which looks the same as
  // having no stalled files.
  if (facts != nullptr) {
    for (auto& [source, error] : facts->stalled_files(entry.connector_id, kRetryingFilesShown)) {
      out.retrying_files.push_back({std::move(source), std::move(error)});
    }
  }
  return out;
}

// Without a reasoning state the report still gets a full section: tier Off, status "idle", source
// "auto", an empty reason, and hardware facts probed on the spot instead of taken from the state.
void fill_reasoning(const CallContext& call, catalogue::DiagnosticsResult& out) {
  const reasoning::ReasoningState* state = call.services().reasoning.get();
  const models::ReasoningTier tier = state ? state->tier() : models::ReasoningTier::Off;
  out.reasoning_model_provisioning = state ? models::provision_status_text(state->status()) : std::string("idle");
  out.reasoning_tier.selected = std::string(models::tier_name(tier));
  out.reasoning_tier.source = state ? std::string(state->tier_source()) : std::string("auto");
  out.reasoning_tier.reason = state ? state->tier_note() : std::string();
  out.reasoning_tier.prompt_format = models::tier_uses_chat_markers(tier) ? "chat_markers" : "raw";
  const reasoning::HardwareFacts hardware = state ? state->hardware() : reasoning::probe_hardware();
  out.reasoning_hardware.os = hardware.os;
  out.reasoning_hardware.arch = hardware.arch;
  out.reasoning_hardware.ram_gb = hardware.ram_gb;
  out.reasoning_hardware.usable_cores = hardware.usable_cores;
  out.reasoning_hardware.dotprod = hardware.dotprod;
  out.reasoning_hardware.i8mm = hardware.i8mm;
  out.reasoning_hardware.chip = hardware.chip;
  out.reasoning_accelerator = models::last_reasoning_accelerator();
}

// H2 and H3: each plain folder's files counted one after another within one
// shared budget; a count that outlasts it runs on unwatched.
void count_folder_files(catalogue::DiagnosticsResult& report, FolderCounter& counter, store::FileSystem& files) {
  // The registry is loaded again because this runs after the store's lock is released. If that
  // fails, the report goes out without cataloged counts and without a further note.
  auto registry = ingest::load_connector_registry(report.store_dir, files);
  if (!registry.ok()) return;
  // One deadline covers all folders, so time spent on an early one is lost to those after it. Each
  // folder that misses it is named in the note.
  const auto deadline = counter.now() + kFolderCountBudget;
  std::vector<std::string> skipped;
  for (catalogue::ConnectorDiagnosticsOut& item : report.connectors) {
    const state::ConnectorEntry* entry = nullptr;
    // The search runs to the end, so with a repeated id the last entry wins.
    for (const state::ConnectorEntry& e : registry.value().connectors) {
      if (e.connector_id == item.id) entry = &e;
    }
    // Skips connectors that have left the registry since the report was built, and those with a
    // kind, whose files are counted as members instead.
    if (entry == nullptr || entry->kind) continue;
    const FolderCounter::Outcome counted = counter.count_before(entry->root, deadline);
    if (!counted.in_time) {
      skipped.push_back(item.id);
      continue;
    }
    // Files present in the folder but not among the connector's known files: 120 counted against
    // 100 known gives 20. When files have since been removed, say 90 against 100, the result is 0
    // instead of a wrapped subtraction. A count that finished without a figure leaves the field
    // unset.
    if (counted.files) item.cataloged = *counted.files > item.files ? *counted.files - item.files : 0;
  }
  if (skipped.empty()) return;
  std::string ids;
  for (const std::string& id : skipped) ids += (ids.empty() ? "" : ", ") + id;
  const std::string text = "file counts skipped for " + ids + ": listing the folder took longer than " +
                           std::to_string(kFolderCountBudget.count()) + " s";
  // Appended, so a note already explaining an empty or unlistable store survives.
  report.note = report.note ? *report.note + "; " + text : text;
}

}  // namespace

std::optional<catalogue::RelayDiagnosis> relay_diagnosis(const fs::path& folder, uint64_t now_unix_ms) {
  const std::optional<records::RelayStatusFile> file = records::read_relay_status(folder);
  if (!file) return std::nullopt;
  // A status time ahead of the clock counts as age 0 and so as fresh: updated at 5000 with now at
  // 4000 gives 0, where a plain unsigned subtraction would give a huge age.
  const uint64_t age = now_unix_ms > file->updated_unix_ms ? now_unix_ms - file->updated_unix_ms : 0;
  if (age <= records::kRelayStatusFreshMs) {
    return catalogue::RelayDiagnosis{file->state, file->detail, file->since_unix_ms, file->updated_unix_ms};
  }
  // Once the status is stale, its state can't be reported as current, so it moves into the detail
  // text. Both times become the last check-in, which makes "since" mean since the helper was last
  // heard from.
  return catalogue::RelayDiagnosis{"not_running",
                                   "the relay helper last checked in while " + file->state +
                                       "; open the TavelQuorn menu, then Connect to ChatGPT, then Connect",
                                   file->updated_unix_ms, file->updated_unix_ms};
}

// The caller must hold the store's lock for the whole run. Failing source statistics are the sole
// error returned; later failures are logged, noted or left out, so that a damaged store can still
// be diagnosed.
EngineResult<catalogue::DiagnosticsResult> build_diagnostics(CallContext& call, const engine::Store& store) {
  const bool remote = call.remote();
  DaemonFacts* facts = call.services().daemon_facts.get();
  auto stats = store.sources().stats();
  if (!stats.ok()) return make_err(std::move(stats).error());

  catalogue::DiagnosticsResult out;
  out.version = kProductVersion;
  std::error_code ec;
  // If the path can't be resolved, the store's own spelling is kept. The later steps load the
  // connector registry through this field, so it has to remain a usable path until they are done.
  const fs::path canonical = fs::canonical(store.dir(), ec);
  out.store_dir = ec ? store.dir().string() : canonical.string();

  std::vector<std::string> notes;
  // No value means the registry is unknown, while an empty list means no connectors are
  // registered. The empty-store note and the watcher filter below depend on that difference.
  std::optional<std::vector<state::ConnectorEntry>> registry;
  if (auto loaded = ingest::load_connector_registry(store.dir(), store.file_system()); loaded.ok()) {
    registry = std::move(loaded).value().connectors;
  } else {
    stdio_line("diagnostics: couldn't read the connector registry: " + loaded.error().to_string());
    notes.emplace_back(
        "connectors.json couldn't be read, so `connectors` below is unknown, not empty; see the server's stderr log "
        "for detail");
  }
  for (std::string& reason : store.properties().degraded_reasons()) notes.push_back(std::move(reason));

  const engine::StoreEntryCounts counts = store.entry_counts();
  const uint64_t live = counts.live_memories;
  const uint64_t tombstoned = counts.tombstoned_entries;
  // The connection's bound partition goes before the store's current one, so "listable in current
  // partition" is counted for the partition this client works in.
  const ObjectKey current = call.bound_partition().value_or(store.partitions().current().value_or(ObjectKey{}));
  auto breakdown = store.live_breakdown(current);
  if (!breakdown.ok()) {
    stdio_line("diagnostics: couldn't compute the live breakdown: " + breakdown.error().to_string());
    notes.emplace_back(
        "the live-memory breakdown couldn't be computed, so `live_breakdown` is omitted; see the server's stderr log "
        "for detail");
  } else if (breakdown.value().live != live) {
    // The breakdown is trusted only if its total equals the live count: 40 against 41 drops all of
    // its figures, since it can't be told which of them is off.
    stdio_line("diagnostics: live-object breakdown (" + breakdown_debug(breakdown.value()) +
               ") disagrees with live_count " + std::to_string(live));
    notes.emplace_back(
        "the live-memory breakdown disagreed with `live_count` (an internal cache inconsistency; restarting the "
        "server rebuilds it), so `live_breakdown` is omitted");
  } else {
    const engine::LiveBreakdown& b = breakdown.value();
    out.live_breakdown = catalogue::LiveBreakdownOut{b.listable, b.superseded, b.pending, b.in_archived_partitions,
                                                     b.listable_in_current_partition};
  }
  out.live_count = live;
  // Memories of hidden sources are taken off a remote caller's count. The std::min keeps the
  // unsigned count from wrapping: 5 live with 7 reported hidden gives 0.
  if (remote) {
    engine::RecallFilter hidden_only;
    hidden_only.tags_any = relay_hidden_source_tags(call, store);
    if (!hidden_only.tags_any.empty()) {
      if (auto hidden = store.filter_index_count(hidden_only, {}); hidden.ok()) {
        out.live_count -= std::min(out.live_count, hidden.value());
      }
    }
  }
  out.message = join_notes(notes);
  // Any note gathered above turns the status to degraded, so a new kind of note has to be added
  // before this point.
  out.status = out.message ? catalogue::ToolStatus::kDegraded : catalogue::ToolStatus::kOk;

  size_t listed_connectors = 0;
  if (registry) {
    // Counts by the same rule that fills the connector list below, so the note and the list agree:
    // of 3 connectors, one with a kind, a remote caller is told 2.
    for (const state::ConnectorEntry& entry : *registry) listed_connectors += !remote || !entry.kind ? 1 : 0;
  }
  // Tests the reduced count, so a remote caller whose visible memories number 0 gets this note
  // even if the store holds hidden ones.
  if (out.live_count == 0) {
    const std::string connectors = registry ? std::to_string(listed_connectors) + " connector(s) registered"
                                            : std::string("an unknown number of connectors (see `message`)");
    out.note = "this store is empty: 0 memories and " + connectors +
               ". If memories were expected, check `store_dir`; this server may be opened against a different data "
               "directory than the one they were saved into (TAVELQUORN_DIR, or the `env` block of this server's MCP "
               "client config, picks it)";
  } else if (out.live_breakdown && breakdown.value().live > 0 && out.live_breakdown->listable_in_current_partition == 0) {
    // Reading breakdown.value() is allowed here because live_breakdown is set only after the
    // breakdown succeeded and matched the live count.
    const catalogue::LiveBreakdownOut& b = *out.live_breakdown;
    const uint64_t total = breakdown.value().live;
    out.note = memories_phrase(total) + " live but none listable in the current partition: " +
               std::to_string(b.superseded) + " superseded by a newer memory (hidden by default; `expand` reaches "
               "them by key), " + std::to_string(b.pending) + " pending review (unreviewed `inferred: true` saves), " +
               std::to_string(b.listable) + " listable in other partitions (" + std::to_string(b.in_archived_partitions) +
               " of the " + std::to_string(total) +
               " live sit in archived partitions). `list_memories` with `partition_scope: \"all\"` shows every "
               "listable one.";
  }

  const engine::StoreProperties properties = store.properties();
  if (const std::optional<std::string>& poison = properties.poison) {
    // The order of the tests matters. Once the reopen attempts are used up, the advice is to
    // restart even if the cause was a full disk, because saves no longer resume on their own.
    out.degraded_reason = properties.reopen_attempts >= engine::kMaxReopenAttempts
                              ? "a write failed and reopening the store failed: restart TavelQuorn"
                          : is_disk_full_error(*poison) ? "disk full: saves resume on their own once space is freed"
                                                                : "a write failed: saves resume once the store reopens";
  }

  // With an unknown registry the list stays empty, and the note added earlier tells the reader
  // that this means unknown.
  if (registry) {
    // Copied once for the whole list, so the connectors' pass figures come from the same moment.
    const std::map<std::string, ConnectorPassFigures> passes =
        facts ? facts->connector_pass_state() : std::map<std::string, ConnectorPassFigures>{};
    for (const state::ConnectorEntry& entry : *registry) {
      if (remote && entry.kind) continue;
      out.connectors.push_back(connector_report_item(entry, stats.value(), passes, facts));
    }
  }
  const engine::StoreFiles files = store.files();
  out.torn_files = files.torn_copies;
  out.relay = relay_diagnosis(store.dir(), base::now_unix_ms());

  out.search_mode = properties.quantized ? "approximate" : "exact";
  const auto& model_id = properties.embedding_model_id;
  // The id is raw bytes, so it is written as hex, two digits for each byte.
  out.embedding_model_id = hex_lower(std::string_view(reinterpret_cast<const char*>(model_id.data()), model_id.size()));
  out.embedding_dim = properties.embedding_dim;
  if (!call.remote_connection() && call.server().model_path) out.model_path = call.server().model_path->string();
  out.uptime_seconds = call.uptime_seconds();
  out.verbose_logging = call.server().diagnostics;
  out.chunker_version = kChunkerVersion;
  out.format_versions = format_versions_text(files.versions);
  // Unlike live_count, these figures cover the whole store with no deduction for hidden sources,
  // so they are given to local callers only.
  if (!remote) {
    out.tombstoned_index_entries = tombstoned;
    const store::PlacementSummaryOut p = store.placement_summary();
    out.placement = catalogue::PlacementSummaryOut{p.tracked_keys, p.tracked_bytes, p.snapshot_age_ms};
    if (const std::optional<store::StorageReport> report = store.storage_reports().latest()) {
      out.storage = storage_out(*report);
      out.storage_summary = store::forgotten_bytes_text(*report);
    }
    for (const store::DamagedRecord& d : properties.degraded_records)
      out.degraded_records.push_back({d.segment_id, d.offset});
    out.unreadable_live_records = properties.unreadable_live_records.size();
    // Just the number of unreadable records and the place of the first are reported, which keeps
    // the report short however many there are.
    if (!properties.unreadable_live_records.empty()) {
      const engine::RecordPlace& first = properties.unreadable_live_records.front();
      out.first_unreadable_live_record = catalogue::DegradedRecordOut{first.segment_id, first.offset};
    }
    out.over_cap_live_chunks = properties.over_cap_live_chunks;
  }
  if (facts) {
    out.last_compaction = facts->last_compaction();
    // A remote caller still gets the record of the pass, with this one figure set to zero.
    if (out.last_compaction && remote) out.last_compaction->relocated_bytes = 0;
    out.process_health = facts->exit_snapshot();
    if (std::optional<fs::path> backups = facts->backup_dir()) {
      // A backup folder without a readable last-backup record leaves last_backup unset.
      if (auto last = records::read_last_backup(*backups)) {
        out.last_backup = catalogue::LastBackup{last->at_unix_ms, last->snapshot_id, last->bytes_written};
      }
    }
  }
  if (std::optional<catalogue::WatcherHealth> health = facts ? facts->watcher_health() : std::nullopt) {
    catalogue::WatcherHealth watcher = std::move(*health);
    if (remote) {
      std::erase_if(watcher.unwatched_connectors, [&](const std::string& id) {
        // With the registry unknown, no id can be shown to belong to a plain folder, so all of
        // them are dropped. Otherwise just the ids of connectors with a kind go, and an id the
        // registry doesn't list stays.
        if (!registry) return true;
        return std::any_of(registry->begin(), registry->end(),
                           [&](const state::ConnectorEntry& e) { return e.connector_id == id && e.kind; });
      });
    }
    out.connector_watcher = std::move(watcher);
  }
  std::vector<catalogue::WorkerStatus> workers;
  for (const models::WorkerStatus& w : models::model_worker_statuses()) {
    workers.push_back({w.kind, w.running, w.busy, w.crash_count, w.consecutive_connect_failures, w.pid, w.last_error});
  }
  // No workers leaves the field unset instead of giving an empty list.
  if (!workers.empty()) out.model_workers = std::move(workers);
  if (auto recall = store.latency().recall_report()) out.recall_latency = recall_latency_out(*recall);
  if (auto remember = store.latency().remember_report()) out.remember_latency = remember_latency_out(*remember);
  // The store's own flag. It can be false while the status above is degraded, for instance when
  // the connector registry alone couldn't be read.
  out.degraded = properties.degraded();
  for (const store::RecoveryLoss& loss : properties.recovery_losses) {
    out.recovery_losses.push_back({loss.segment_id, loss.offset, loss.bytes_discarded, loss.valid_records_discarded,
                                   loss.torn_copy.string(), loss.torn_copy_truncated});
  }
  out.current_partition = current_partition_view(call, store);
  fill_reasoning(call, out);
  out.startup = catalogue::StartupOut{properties.open_ms, newest_checkpoint_age(files.versions, static_cast<int64_t>(base::now_unix_ms()))};
  out.hook = diagnostics_static_record();
  const ranking::RankingSettings& ranking = properties.ranking;
  out.reranker.loaded = ranking.reranker != nullptr;
  out.reranker.pool = ranking.rerank_depth;
  // A loaded reranker with a depth of 0 reranks nothing, so it is reported as loaded but not
  // active.
  out.reranker.active = out.reranker.loaded && out.reranker.pool > 0;
  out.reranker.errors = properties.rerank.errors;
  // The pointer is tested first because the reranker may be absent.
  out.reranker.stalled = ranking.reranker && ranking.reranker->stalled();
  out.reranker.stalled_skips = properties.rerank.stalled_skips;
  out.bound_partition = call.server().bound_partition_name.get();
  return out;
}

mcp::RpcResult<catalogue::DiagnosticsResult> diagnostics(catalogue::DiagnosticsParams, CallContext& call) {
  if (!call.services().store) return make_err(mcp::rpc_error(mcp::kInternalError, "the store is not open"));
  // The placeholder error lets the result outlive the lock's block. It is never returned, since
  // the block either leaves with the lock's error or assigns the built report.
  EngineResult<catalogue::DiagnosticsResult> built = make_err(EngineError{});
  {
    // The shared lock within the read deadline: the report must never keep
    // writers, compaction or other clients out for as long as a caller likes.
    auto guard = call.lock_with_deadline();
    if (!guard.ok()) return make_err(std::move(guard).error());
    built = build_diagnostics(call, *guard.value());
  }
  if (!built.ok()) {
    call.diag("diagnostics -> Err(" + built.error().to_string() + ")");
    return make_err(engine_error_to_mcp_error(built.error()));
  }
  catalogue::DiagnosticsResult report = std::move(built).value();
  store::FileSystem& files = *call.services().store->file_system();
  // Kept outside the lock's block because listing large folders can use up the whole count budget,
  // and writers would wait for that long.
  count_folder_files(report, *call.services().folder_counter, files);
  // Written before paths are withheld, so the log line shows the report as it was built.
  if (call.server().diagnostics) {
    call.diag("diagnostics -> " + mcp::to_json_text(catalogue::to_json(report)));
  }
  // Comes last because the folder count and the registry load here both need the real store_dir.
  // The roots include those of connectors left out of the report. If the registry can't be loaded,
  // the withholding still runs, with no roots to go by.
  if (call.remote()) {
    std::vector<std::string> roots;
    if (auto registry = ingest::load_connector_registry(report.store_dir, files); registry.ok()) {
      for (const state::ConnectorEntry& entry : registry.value().connectors) roots.push_back(entry.root);
    }
    withhold_home_paths(report, roots);
  }
  return report;
}

}  // namespace tq::handlers
