// What the tool handlers read of the daemon besides the store: its own
// records for the diagnostics report (the exit ledger, the compaction
// scheduler's last pass, the connector watcher's per-connector status and
// health record, the ingest failure book and the daily-backup folder) and the note vaults'
// link graphs that the watcher saves. Each port only translates the
// owners' records into the handlers' and reads under the owners' locks.
#pragma once

#include <filesystem>
#include <memory>

#include "daemon/compaction_scheduler.h"
#include "handlers/memory/vault_notes.h"
#include "handlers/status/daemon_facts.h"
#include "watcher/watcher_health.h"
#include "watcher/watcher_objects.h"

namespace tq::daemon_app {

// `status` and `health` may be null (no watcher ran); `store_dir` locates
// the backups.
std::shared_ptr<handlers::DaemonFacts> daemon_facts_port(std::shared_ptr<const daemon::CompactionScheduler> compaction,
                                                         std::shared_ptr<const watcher::ConnectorStatusTable> status,
                                                         std::shared_ptr<const watcher::WatcherHealthRecord> health,
                                                         std::filesystem::path store_dir);

// The link graphs from the ingest side's process-wide cache; a graph holds
// notes once it was saved with its vault's name.
std::shared_ptr<handlers::VaultGraphs> vault_graphs_port();

}  // namespace tq::daemon_app
