// The relay client's process-wide status record and relay_status.json,
// which other programs read to learn the state of its relay connection.
// One record per process behind one mutex: the reconnect loop's state
// changes and the heartbeat's refreshes each rewrite the file whole under
// it, so a refresh never interleaves with a change. The file's form belongs
// to records/relay_status.h. Touches only that file (and its ".tmp").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "records/relay_status.h"

namespace tq::relay {

// Milliseconds since the Unix epoch; tests hand in their own.
using WallClock = std::function<uint64_t()>;

class RelayStatus {
 public:
  // State empty, no detail, both times now; the file is not written yet.
  RelayStatus(std::filesystem::path data_folder, uint32_t pid, WallClock clock);

  // Records the state (a new state text restarts since_unix_ms), replaces
  // the detail (none clears it) and writes the file. A failure to write is
  // reported on standard error and the record keeps the new values.
  void set(std::string_view state, std::optional<std::string> detail);
  // Marks the record fresh and writes the file; a failure is dropped.
  void touch();

  records::RelayStatusFile snapshot() const;

 private:
  Status<base::FileError> write_locked();

  const std::filesystem::path data_folder_;
  const WallClock clock_;
  mutable std::mutex mutex_;
  records::RelayStatusFile record_;
};

// The process-wide record, made once by the reconnect loop after the
// identity is known. Later calls keep the first record.
void create_relay_status(const std::filesystem::path& data_folder);
// Do nothing until create_relay_status has run.
void set_relay_status(std::string_view state, std::optional<std::string> detail = std::nullopt);
void touch_relay_status();

inline constexpr std::chrono::seconds kRelayHeartbeatInterval{60};

// Refreshes the process-wide record every interval, the first time one
// interval after it starts, until the thread is asked to stop.
std::jthread relay_status_heartbeat(std::chrono::milliseconds interval = kRelayHeartbeatInterval);

}  // namespace tq::relay
