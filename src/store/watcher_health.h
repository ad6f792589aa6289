// The process-wide health record of the connector watcher: empty until the
// watcher first stores into it, then filled for the rest of the process.
// The watcher changes it through update_watcher_health; diagnostics reads a
// copy taken in one piece. A change that ends abnormally (throws) while it
// holds the record leaves the record unusable: every later read gives none.
// Owns the record and its mutex; touches nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tq::store {

struct WatcherHealth {
  std::string mode;  // "native", "polling" or "off"
  std::vector<std::string> unwatched_connectors;
  uint64_t last_event_unix_ms = 0;
  uint64_t last_full_walk_unix_ms = 0;
  uint64_t watch_errors = 0;
  uint64_t silent_misses = 0;
  uint64_t watchdog_gap_secs = 0;

  bool operator==(const WatcherHealth&) const = default;
};

// Runs `change` on the record under its mutex; an empty record is first
// filled with an empty mode, an empty list and zeros.
void update_watcher_health(const std::function<void(WatcherHealth&)>& change);

// A copy of the record; none before the first store and after a change
// ended abnormally.
std::optional<WatcherHealth> watcher_health_snapshot();

// Tests only: back to the empty, usable record of process start.
void reset_watcher_health_for_testing();

}  // namespace tq::store
