// relay_status.json in the data folder: the relay client's last reported
// state, which the daemon's diagnostics read; and the status line the relay
// client writes on standard error for the tray. Reads and writes that file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::records {

struct RelayStatusFile {
  std::string state;  // "connecting", "connected", "retrying", "waiting_for_person", or any text
  std::optional<std::string> detail;
  uint32_t pid = 0;
  uint64_t since_unix_ms = 0;
  uint64_t updated_unix_ms = 0;
  bool operator==(const RelayStatusFile&) const = default;
};

inline constexpr std::string_view kRelayStatusFile = "relay_status.json";
inline constexpr size_t kRelayDetailMaxBytes = 300;
inline constexpr uint64_t kRelayStatusFreshMs = 180'000;

json::JsonResult<RelayStatusFile> read_relay_status_text(std::string_view bytes);
// Compact, keys in declaration order, detail left out when none and cut to
// the longest start of at most 300 bytes that ends on a character boundary.
std::string write_relay_status_text(const RelayStatusFile& status);
// None when the file is missing, unreadable or does not read.
std::optional<RelayStatusFile> read_relay_status(const std::filesystem::path& data_folder);
tq::Status<base::FileError> write_relay_status(const std::filesystem::path& data_folder,
                                               const RelayStatusFile& status);

// The relay client's state as the diagnostics report shows it.
struct RelayDiagnosis {
  std::string state;
  std::optional<std::string> detail;
  uint64_t since_unix_ms = 0;
  uint64_t updated_unix_ms = 0;
  bool operator==(const RelayDiagnosis&) const = default;
};
// The file's values while it was written within the last 180000 ms;
// otherwise "not_running" with a note naming the last state.
std::optional<RelayDiagnosis> relay_diagnosis(const std::optional<RelayStatusFile>& status, uint64_t now_unix_ms);

// The status line, the one line of the relay client's standard error that
// the tray acts on: "[relay-client] " and {"status":"<state>"}, the state
// one of the three below. It holds nothing else, so no text from the relay,
// the account service or a folder name can pass for a state.
inline constexpr std::string_view kRelayLineReady = "ready";          // the relay accepted the connection
inline constexpr std::string_view kRelayLineConnected = "connected";  // a remote assistant's first message came
inline constexpr std::string_view kRelayLineNeedsSignIn = "needs_sign_in";

// The JSON object of the line; the relay client's log adds the tag.
std::string write_relay_status_line(std::string_view state);
// The state of a whole line that is a status line, else none.
std::optional<std::string> read_relay_status_line(std::string_view line);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(RelayStatusFile);
}  // namespace tq::records::json
