/*
 * Guards one process-wide record with a mutex; updates edit it in place, snapshots copy it out.
 */
#include "store/watcher_health.h"

#include <mutex>

namespace tq::store {

namespace {

struct HealthState {
  std::mutex mu;
  std::optional<WatcherHealth> record;
  bool poisoned = false;
};

HealthState& state() {
  static HealthState s;
  return s;
}

}  // namespace

void update_watcher_health(const std::function<void(WatcherHealth&)>& change) {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.record) s.record.emplace();
  try {
    // Runs with the mutex held, so `change` must not call these functions itself.
    change(*s.record);
  } catch (...) {
    // The edit may be half done; later updates still run, but only the reset clears this.
    s.poisoned = true;
    throw;
  }
}

std::optional<WatcherHealth> watcher_health_snapshot() {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  if (s.poisoned || !s.record) return std::nullopt;
  return *s.record;
}

void reset_watcher_health_for_testing() {
  HealthState& s = state();
  std::lock_guard lock(s.mu);
  s.record.reset();
  s.poisoned = false;
}

}  // namespace tq::store
