/*
 * Keeps one status record for the process and rewrites its file on each state change and each
 * heartbeat. The free functions fetch the record under one mutex and release it before the record
 * takes its own, so the two locks are not held together. Until the record is created, state
 * changes and heartbeats pass without effect.
 */
#include "relay/relay_status.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <utility>

#include "base/log.h"
#include "base/time.h"

namespace tq::relay {

RelayStatus::RelayStatus(std::filesystem::path data_folder, uint32_t pid, WallClock clock)
    : data_folder_(std::move(data_folder)), clock_(std::move(clock)) {
  const uint64_t now = clock_();
  record_.pid = pid;
  record_.since_unix_ms = now;
  record_.updated_unix_ms = now;
}

void RelayStatus::set(std::string_view state, std::optional<std::string> detail) {
  std::lock_guard lock(mutex_);
  const uint64_t now = clock_();
  // Repeating a state keeps its start time: set to the same text at 1000 and again at 5000, the
  // record has since 1000 and updated 5000.
  if (record_.state != state) {
    record_.state = std::string(state);
    record_.since_unix_ms = now;
  }
  record_.detail = std::move(detail);
  record_.updated_unix_ms = now;
  if (auto written = write_locked(); !written.ok()) {
    base::log_text_with_tag("relay-client", "couldn't write " + std::string(records::kRelayStatusFile) + ": " +
                                                written.error().message());
  }
}

void RelayStatus::touch() {
  std::lock_guard lock(mutex_);
  record_.updated_unix_ms = clock_();
  (void)write_locked();
}

records::RelayStatusFile RelayStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

Status<base::FileError> RelayStatus::write_locked() {
  return records::write_relay_status(data_folder_, record_);
}

namespace {

std::mutex g_status_mutex;
std::unique_ptr<RelayStatus> g_status;

// The pointer is used after this lock is gone, which works because the record, once made, is not
// replaced or reset here.
RelayStatus* process_status() {
  std::lock_guard lock(g_status_mutex);
  return g_status.get();
}

}  // namespace

void create_relay_status(const std::filesystem::path& data_folder) {
  std::lock_guard lock(g_status_mutex);
  if (g_status) return;
  g_status = std::make_unique<RelayStatus>(data_folder, static_cast<uint32_t>(::getpid()),
                                           [] { return base::now_unix_ms(); });
}

void set_relay_status(std::string_view state, std::optional<std::string> detail) {
  if (RelayStatus* status = process_status()) status->set(state, std::move(detail));
}

void touch_relay_status() {
  if (RelayStatus* status = process_status()) status->touch();
}

std::jthread relay_status_heartbeat(std::chrono::milliseconds interval) {
  return std::jthread([interval](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so the wait returns false on a timeout and on a stop
    // request alike and the loop condition never ends the loop. The check inside tells the two
    // apart. Passing the stop token wakes the wait at once instead of after a full interval.
    while (!wake.wait_for(lock, stop, interval, [] { return false; })) {
      if (stop.stop_requested()) return;
      touch_relay_status();
    }
  });
}

}  // namespace tq::relay
