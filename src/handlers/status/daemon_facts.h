// What the diagnostics report reads of the daemon itself besides the store:
// records the daemon's own parts keep (the exit ledger, the compaction
// scheduler, the connector watcher's pass state and health, the ingest
// failure book)
// and where its daily backups go. The daemon supplies them; each may be
// absent, and then its part of the report is left out. Implementations are
// safe to call from any thread and never wait for the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/ping_diagnostics_records.h"

namespace tq::handlers {

// One connector's state in the watcher's passes.
struct ConnectorPassFigures {
  uint64_t pass_budget_exhausted = 0;
  uint64_t pending_files = 0;
  bool skipped_missing_root = false;
  // (source URI, reason) of each file the walk left out as private, in
  // source URI order.
  std::vector<std::pair<std::string, std::string>> private_files;
};

class DaemonFacts {
 public:
  virtual ~DaemonFacts() = default;
  // The exit ledger's summary at the current time.
  virtual std::optional<catalogue::ExitSnapshot> exit_snapshot() = 0;
  // The record of the last compaction pass.
  virtual std::optional<catalogue::CompactionPassOut> last_compaction() = 0;
  // A copy of the watcher's per-connector pass state.
  virtual std::map<std::string, ConnectorPassFigures> connector_pass_state() = 0;
  // A copy of the watcher's health record; none before the watcher first
  // reported or after a report ended abnormally.
  virtual std::optional<catalogue::WatcherHealth> watcher_health() = 0;
  // (source, last failure) of at most `limit` files whose embedding stalled.
  virtual std::vector<std::pair<std::string, std::string>> stalled_files(std::string_view connector_id,
                                                                         size_t limit) = 0;
  // The daily-backup folder of the store.
  virtual std::optional<std::filesystem::path> backup_dir() = 0;
};

}  // namespace tq::handlers
