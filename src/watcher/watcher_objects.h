// The objects the connector watcher's parts share: the generation counters
// that let an administrative change invalidate a pass under way, the route
// set the event handler consults (ingest's WatchSet), the watcher's log
// lock and line, the per-connector status table that diagnostics reads, the
// roots the loop has registered with the file watcher, what one pass
// covers, and the pass budget. Each shared object has its own lock, held
// only for one access; none is held while a line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ingest/watch_bookkeeping.h"
#include "store/background_settings.h"

namespace tq::watcher {

namespace fs = std::filesystem;

using ingest::ConnectorGenerations;
using ingest::WatchSet;

// Serialises the watcher's lines: "[tavelquorn] <text>" on standard error,
// and the trace lines only while diagnostics are on.
class WatchLog {
 public:
  explicit WatchLog(bool trace = false) : trace_(trace) {}
  void line(std::string_view text);
  void trace(std::string_view text);
  bool tracing() const { return trace_; }

 private:
  std::mutex mutex_;
  bool trace_;
};

struct ConnectorWatchStatus {
  uint64_t budget_deferral_passes = 0;
  // The changed files the last pass left for a later one, less those
  // stored since: a file is never both stored and counted as waiting.
  std::set<std::string> deferred_sources;
  uint64_t last_pass_unix_ms = 0;
  bool root_missing = false;
  // Source URI -> why the walk left the file out as private: renewed by
  // each full walk, and for the paths a targeted pass looked at.
  std::map<std::string, std::string> private_files;
  bool operator==(const ConnectorWatchStatus&) const = default;
};

// Connector id -> its watch status, shared with the daemon's diagnostics.
class ConnectorStatusTable {
 public:
  // Runs `change` on the connector's entry (created with zeros) under the lock.
  void update(std::string_view connector_id, const std::function<void(ConnectorWatchStatus&)>& change);
  // The file is stored now and no longer waits. Called with the store
  // held for writing, so that a reader holding the store sees the file
  // either waiting or stored, never both.
  void settle(std::string_view connector_id, const std::string& source_uri);
  std::optional<ConnectorWatchStatus> get(std::string_view connector_id) const;
  std::map<std::string, ConnectorWatchStatus, std::less<>> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ConnectorWatchStatus, std::less<>> entries_;
};

// Connector id -> the root registered with the file watcher. The loop owns
// it; only passes change it.
using WatchedRoots = std::map<std::string, fs::path, std::less<>>;

// What one pass looks at: everything, or the changed paths; a full walk
// may also read every file whatever its stored state says.
struct WatchScope {
  store::WatchPassScope changes;
  bool rehash = false;

  static WatchScope full(bool rehash = false) { return WatchScope{store::WatchPassScope::full(), rehash}; }
  static WatchScope targeted(std::set<fs::path> paths) {
    return WatchScope{store::WatchPassScope::targeted(std::move(paths)), false};
  }
  bool is_targeted() const { return changes.changed_paths.has_value(); }
  // "full", or "targeted:<number of paths>".
  std::string text() const { return store::describe_watch_pass(changes); }
};

// The time a pass may spend extracting and embedding, and how many re-index
// files each connector may take in it.
class PassBudget {
 public:
  using Clock = std::chrono::steady_clock;
  PassBudget(std::optional<std::chrono::seconds> time_budget, uint64_t reindex_files_per_pass, uint64_t rotation,
             std::function<Clock::time_point()> now = [] { return Clock::now(); });

  uint64_t rotation() const { return rotation_; }
  // The time budget is set and the time charged has reached it.
  bool time_used_up() const { return budget_.exhausted(); }
  // Takes one of the connector's re-index files for this pass; false when
  // its quota is used up.
  bool admit_reindex(std::string_view connector_id) { return budget_.admit(connector_id); }
  Clock::time_point now() const { return now_(); }
  // Charges the time since `since`.
  void charge(Clock::time_point since);

 private:
  ingest::WatchIngestBudget budget_;
  uint64_t rotation_;
  std::function<Clock::time_point()> now_;
};

}  // namespace tq::watcher
