// Whether a model being set up runs in a worker process or in this one,
// which program is the worker, and the status of every live worker for the
// diagnostics report. Isolation follows TAVELQUORN_MODEL_ISOLATION when it
// says yes or no, else the exit ledger: a panic of the running version, or
// two abnormal exits of it within 7 days. Owns the process-wide copy of the
// exit ledger that the daemon publishes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/run_state.h"

namespace tq::models {

// Replaces the process-wide copy of the exit ledger.
void publish_run_state(const records::RunState& state);
// Tests: forget the published copy.
void clear_run_state_for_testing();

// The rule that asks for isolation now, for `version` at wall-clock time
// `now_ms`: "panic_this_version", "two_abnormal_exits_within_7_days" or none.
std::optional<std::string> isolation_rule_for(const records::RunState& state, std::string_view version,
                                              uint64_t now_ms);
// The same for the published copy and this build's version; none without a copy.
std::optional<std::string> isolation_rule();

// The decision from a TAVELQUORN_MODEL_ISOLATION value alone: yes for "1",
// "on", "true", no for "0", "off", "false" (ASCII case ignored, no
// trimming); none leaves it to the ledger.
std::optional<bool> isolation_from_setting(const std::optional<std::string>& value);

// Reads the setting and the ledger at each call.
bool model_isolation_wanted();

// TAVELQUORN_MODEL_WORKER_BIN when it is not blank, else the worker
// program beside this executable, else the bare program name.
std::filesystem::path model_worker_exe_path();

struct WorkerStatus {
  std::string kind;
  bool running = false;
  bool busy = false;
  uint64_t crash_count = 0;
  uint64_t consecutive_connect_failures = 0;
  std::optional<uint32_t> pid;
  std::optional<std::string> last_error;
};

// The live workers in the order they started. Never waits for a worker.
std::vector<WorkerStatus> model_worker_statuses();

// The JSON form: kind, running and crash_count always; busy only when true,
// consecutive_connect_failures only when not 0, pid and last_error when present.
nlohmann::ordered_json worker_status_json(const WorkerStatus& status);
// Its JSON Schema.
nlohmann::ordered_json worker_status_schema();

}  // namespace tq::models
