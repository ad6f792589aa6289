/*
 * Implements the locked access to the watcher's shared log and status table, and the time
 * accounting of a pass. Each table or log call holds that object's mutex for one access, and table
 * readers receive copies; PassBudget has no lock of its own.
 */
#include "watcher/watcher_objects.h"

#include "base/log.h"

namespace tq::watcher {

void WatchLog::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  base::log_text_with_tag("tavelquorn", text);
}

void WatchLog::trace(std::string_view text) {
  if (trace_) line(text);
}

void ConnectorStatusTable::update(std::string_view connector_id,
                                  const std::function<void(ConnectorWatchStatus&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connector_id);
  if (it == entries_.end()) it = entries_.emplace(std::string(connector_id), ConnectorWatchStatus{}).first;
  // The change runs with the mutex held, so it must not call back into this table: the mutex is
  // not recursive and the thread would block itself.
  change(it->second);
}

void ConnectorStatusTable::settle(std::string_view connector_id, const std::string& source_uri) {
  std::lock_guard lock(mutex_);
  // An unknown connector is ignored here, whereas update would create its entry.
  if (const auto it = entries_.find(connector_id); it != entries_.end()) it->second.deferred_sources.erase(source_uri);
}

std::optional<ConnectorWatchStatus> ConnectorStatusTable::get(std::string_view connector_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(connector_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ConnectorWatchStatus, std::less<>> ConnectorStatusTable::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

PassBudget::PassBudget(std::optional<std::chrono::seconds> time_budget, uint64_t reindex_files_per_pass,
                       uint64_t rotation, std::function<Clock::time_point()> now)
    : budget_(time_budget ? std::optional<std::chrono::nanoseconds>(*time_budget) : std::nullopt,
              reindex_files_per_pass),
      rotation_(rotation),
      now_(std::move(now)) {}

void PassBudget::charge(Clock::time_point since) {
  // Intervals are simply added up, so overlapping ones would be charged twice.
  budget_.add_used(std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - since));
}

}  // namespace tq::watcher
