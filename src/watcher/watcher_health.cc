/*
 * Keeps one optional record behind a mutex and stops handing out copies once a change has thrown.
 */
#include "watcher/watcher_health.h"

namespace tq::watcher {

void WatcherHealthRecord::update(const std::function<void(WatcherHealth&)>& change) {
  std::lock_guard lock(mutex_);
  if (!record_) record_.emplace();
  try {
    change(*record_);
  } catch (...) {
    // Nothing clears this flag; later updates still run.
    poisoned_ = true;
    throw;
  }
}

std::optional<WatcherHealth> WatcherHealthRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  if (poisoned_ || !record_) return std::nullopt;
  return *record_;
}

}  // namespace tq::watcher
