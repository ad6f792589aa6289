// The small state and tests that the connector watcher's event handler and
// its passes share: generation counters that let an administrative change
// (forgetting a connector) invalidate a pass already under way, first-sync
// marker files, the mapping of an event path onto a watched root, the
// ignore rule for build and cache folders, the relevance and routing of
// file-system events, the re-check that a connector is still registered,
// per-connector pass summaries with their trace lines, the per-pass ingest
// budget and the per-thread scope depth. (The watcher's health record, its
// JSON form and schema are watcher/watcher_health.h and the tool catalogue's.)
//
// Owns the generation map (behind its own mutex) and the marker files in the
// store folder's "first_sync_done" folder; reads "connectors.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "state/connector_registry_json.h"
#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::ingest {

class ConnectorGenerations {
 public:
  // Raises the connector's generation by one (the first bump gives 1).
  void bump(std::string_view connector_id);
  // 0 for a connector never bumped.
  uint64_t current(std::string_view connector_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t, std::less<>> generations_;
};

// store_dir/first_sync_done/<the connector's file stem>.done: the same
// collision-free naming as the link-graph files (an id that is not a plain
// file name gets a hash of itself).
std::filesystem::path first_sync_done_path(const std::filesystem::path& store_dir, std::string_view connector_id);
bool is_first_sync_done(const std::filesystem::path& store_dir, std::string_view connector_id);
// Creates the empty marker when it is missing; the write's result.
IoStatus mark_first_sync_done(const std::filesystem::path& store_dir, std::string_view connector_id);

// store_dir/connectors.json read through the store's file system (missing:
// empty).
EngineResult<state::ConnectorRegistry> load_connector_registry(const std::filesystem::path& store_dir,
                                                               store::FileSystem& files);
// The registry read now has this id with this root (compared component by
// component); false when it cannot be read.
bool connector_still_registered(const std::filesystem::path& store_dir, std::string_view connector_id,
                                const std::filesystem::path& root, store::FileSystem& files);

// The path when it lies under the root; else, when it lies under the root's
// canonical form, the same relative path joined onto the root; else none.
std::optional<std::filesystem::path> path_under_root(const std::filesystem::path& root,
                                                     const std::optional<std::filesystem::path>& canonical_root,
                                                     const std::filesystem::path& path);
bool is_registry_file_path(const std::filesystem::path& path, const std::filesystem::path& registry_path);
// A normal component below the root that is one of the 19 ignored folder
// names (ASCII case-insensitive) and not among `include_names` (lowercase
// names that some connector re-included).
bool is_in_ignored_folder(const std::filesystem::path& relative, const std::set<std::string>& include_names = {});

// One file-system event as the back end reports it.
struct WatchEvent {
  enum class Kind : uint8_t { Any, Access, Create, Modify, Remove, Other };
  Kind kind = Kind::Any;
  std::vector<std::filesystem::path> paths;
  bool need_rescan = false;
  std::optional<std::string> flag;
  std::optional<std::string> info;
};

// The watched roots (each also in its canonical form when that differs)
// and the folder names connectors re-included, both replaced by every watch
// pass under the lock and read by the event handler.
struct WatchSet {
  std::shared_mutex mutex;
  std::set<std::filesystem::path> roots;
  std::set<std::string> include_names;
};

bool is_relevant_watch_event(const WatchEvent& event, const std::filesystem::path& registry_path, WatchSet& watch_set);
std::vector<std::filesystem::path> relevant_event_paths(const WatchEvent& event,
                                                        const std::filesystem::path& registry_path,
                                                        WatchSet& watch_set);
std::string watch_event_trace_line(const WatchEvent& event, bool relevant);

struct ConnectorPassSummary {
  std::string connector_id;
  std::optional<std::string> skip_reason;
  uint64_t synced = 0;
  uint64_t deleted = 0;
  uint64_t failed = 0;
  uint64_t pending = 0;
  uint64_t reindex_deferred = 0;
  bool budget_exhausted = false;

  static ConnectorPassSummary skipped(std::string_view connector_id, std::string_view reason);
  std::string trace_text() const;
};

struct PassTrace {
  std::string trigger;
  uint64_t coalesced = 0;
  std::chrono::nanoseconds waited{0};
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds watch_rebuild{0};
  bool registry_loaded = false;
  std::string scope;
  std::vector<ConnectorPassSummary> connectors;
  std::vector<std::filesystem::path> relevance_roots;
};
std::string watch_pass_trace_line(const PassTrace& pass);

class WatchIngestBudget {
 public:
  WatchIngestBudget(std::optional<std::chrono::nanoseconds> allowance, uint64_t per_path_cap)
      : allowance_(allowance), per_path_cap_(per_path_cap) {}
  // Counts one more admission of the path, unless its count reached the cap.
  bool admit(std::string_view source_path);
  void add_elapsed(std::chrono::steady_clock::time_point since);
  // The same with the elapsed time measured by the caller's clock.
  void add_used(std::chrono::nanoseconds elapsed);
  std::chrono::nanoseconds used() const { return used_; }
  const std::optional<std::chrono::nanoseconds>& allowance() const { return allowance_; }
  // The time used is no longer below the allowance.
  bool exhausted() const { return allowance_ && used_ >= *allowance_; }

 private:
  std::optional<std::chrono::nanoseconds> allowance_;
  uint64_t per_path_cap_;
  std::map<std::string, uint64_t, std::less<>> admitted_;
  std::chrono::nanoseconds used_{0};
};

// The current thread's depth of guarded watcher scopes.
void enter_thread_scope();
void leave_thread_scope();
uint32_t thread_scope_depth();

}  // namespace tq::ingest
