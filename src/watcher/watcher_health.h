// The connector watcher's health record: empty until the watcher first
// stores into it, then filled for the rest of the watcher's life. The
// daemon owns it and hands it to the watcher, which changes it through
// update, and to the diagnostics report, which reads a copy taken in one
// piece. A change that ends abnormally (throws) while it holds the record
// leaves the record unusable: every later read gives none. Owns the record
// and its mutex; touches nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tq::watcher {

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

class WatcherHealthRecord {
 public:
  // Runs `change` on the record under its mutex; an empty record is first
  // filled with an empty mode, an empty list and zeros.
  void update(const std::function<void(WatcherHealth&)>& change);

  // A copy of the record; none before the first update and after a change
  // ended abnormally.
  std::optional<WatcherHealth> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<WatcherHealth> record_;
  bool poisoned_ = false;
};

}  // namespace tq::watcher
