// The exit ledger run_state.json in the store folder: whether the last
// daemon ended in order, and its abnormal exits and panics per version: its
// text form and the rules that change it. Pure; the file itself is read and
// written through the store's file system (local_state/run_state_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json_read.h"

namespace tq::records {

struct RunState {
  bool running = false;
  std::string version;
  uint64_t started_unix_ms = 0;
  std::map<std::string, uint64_t> abnormal_by_version;
  std::map<std::string, uint64_t> panics_by_version;
  std::optional<uint64_t> last_abnormal_unix_ms;
  // Oldest first, at most the 32 most recent per version.
  std::map<std::string, std::vector<uint64_t>> abnormal_times_by_version;
  // The version whose start-up is under way; empty once start-up succeeded.
  std::string startup_version;

  bool operator==(const RunState&) const = default;
};

inline constexpr std::string_view kRunStateFile = "run_state.json";
inline constexpr size_t kAbnormalTimesKept = 32;
inline constexpr uint64_t kRecentAbnormalWindowMs = 604'800'000;  // 7 days

// The ledger's summary for one version at one time: what the isolation
// decision, the start-up line and the diagnostics report read.
struct ExitSnapshot {
  std::string version;
  uint64_t abnormal_exits_total = 0;
  uint64_t abnormal_exits_this_version = 0;
  // The version's abnormal exits at most 7 days before `now` (or after it).
  uint64_t abnormal_exits_this_version_recent = 0;
  uint64_t panics_this_version = 0;
  std::map<std::string, uint64_t> by_version;
  std::optional<uint64_t> last_abnormal_unix_ms;
  // "panic_this_version" before "two_abnormal_exits_within_7_days"; none.
  std::optional<std::string> isolation_rule;

  bool operator==(const ExitSnapshot&) const = default;
};

ExitSnapshot exit_snapshot(const RunState& state, std::string_view version, uint64_t now_unix_ms);

// One abnormal exit of `version` at `now`: its count grows, `now` becomes
// the last abnormal time and joins the version's times (the newest 32 kept).
void count_abnormal_exit(RunState& state, std::string_view version, uint64_t now_unix_ms);
// A run of `version` begins at `now`: a previous run still marked running
// is counted as an abnormal exit (of "unknown" when it left no version),
// then the state says running, with no start-up under way.
void begin_run(RunState& state, std::string_view version, uint64_t now_unix_ms);

// Reads the ledger's text (already known to be UTF-8).
json::JsonResult<RunState> read_run_state_text(std::string_view text);
// The compact form with all eight keys in declaration order,
// last_abnormal_unix_ms null when none, map keys in ascending byte order.
std::string write_run_state_text(const RunState& state);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(RunState);
}  // namespace tq::records::json
