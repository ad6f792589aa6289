/*
 * Decides whether a model runs in a worker process, finds the worker program and reports on the
 * live workers. The decision asks the environment setting first and falls back to a rule computed
 * from the last published exit ledger. That ledger is a process-wide copy behind one mutex, so
 * publishing and reading may happen on different threads. Until one is published, no rule applies.
 */
#include "models/model_isolation.h"

#include <mutex>
#include <system_error>

#include "base/settings.h"
#include "base/text.h"
#include "base/time.h"
#include "base/version.h"
#include "models/model_worker.h"
#include "platform/identity.h"

namespace tq::models {

namespace {

std::mutex& ledger_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold ledger_mutex() for as long as they use the returned reference.
std::optional<records::RunState>& ledger_copy() {
  static std::optional<records::RunState> copy;
  return copy;
}

}  // namespace

void publish_run_state(const records::RunState& state) {
  std::lock_guard lock(ledger_mutex());
  ledger_copy() = state;
}

void clear_run_state_for_testing() {
  std::lock_guard lock(ledger_mutex());
  ledger_copy().reset();
}

// Version and time are parameters, so the rule can be worked out for a chosen moment without the
// published copy or the clock.
std::optional<std::string> isolation_rule_for(const records::RunState& state, std::string_view version,
                                              uint64_t now_ms) {
  return records::exit_snapshot(state, version, now_ms).isolation_rule;
}

std::optional<std::string> isolation_rule() {
  std::lock_guard lock(ledger_mutex());
  if (!ledger_copy()) return std::nullopt;
  return isolation_rule_for(*ledger_copy(), kProductVersion, base::now_unix_ms());
}

// An unrecognised value such as "yes" or " on" gives none, the same as an unset variable, so the
// ledger decides.
std::optional<bool> isolation_from_setting(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string lowered = base::ascii_lower(*value);
  if (lowered == "1" || lowered == "on" || lowered == "true") return true;
  if (lowered == "0" || lowered == "off" || lowered == "false") return false;
  return std::nullopt;
}

// A setting of "0" wins even when the ledger has a rule: the test is whether a decision exists,
// not whether it is true.
bool model_isolation_wanted() {
  if (std::optional<bool> decided = isolation_from_setting(base::env_text_now("TAVELQUORN_MODEL_ISOLATION"))) {
    return *decided;
  }
  return isolation_rule().has_value();
}

std::filesystem::path model_worker_exe_path() {
  if (std::optional<std::string> value = base::env_text_now("TAVELQUORN_MODEL_WORKER_BIN")) {
    // Trimming serves only the blank test; the path is returned as it was written.
    if (!base::trim_unicode_space(*value).empty()) return *value;
  }
  auto beside = platform::program_beside_this_one("tavelquorn_model_worker");
  return beside.ok() ? std::move(beside).value() : std::filesystem::path("tavelquorn_model_worker");
}

std::vector<WorkerStatus> model_worker_statuses() {
  std::vector<WorkerStatus> statuses;
  // The list holds shared pointers, so no worker can be destroyed while its status is being read.
  for (const std::shared_ptr<ModelWorker>& worker : registered_model_workers()) {
    WorkerStatus status;
    const uint64_t pid = worker->pid();
    // A pid of 0 means no child is running and leaves the field empty.
    if (pid != 0) status.pid = static_cast<uint32_t>(pid);
    status.last_error = worker->last_error();
    // Either sign is enough: the flag covers a call in progress, and the lock test also catches
    // another holder of the worker's mutex. Neither waits for the call to finish.
    status.busy = worker->busy_flag() || worker->lock_held_now();
    status.running = worker->running();
    status.crash_count = worker->crash_count();
    status.consecutive_connect_failures = worker->consecutive_connect_failures();
    status.kind = worker->name();
    statuses.push_back(std::move(status));
  }
  return statuses;
}

// Keep this in step with worker_status_schema(): the three fields written unconditionally are the
// ones its "required" list names.
nlohmann::ordered_json worker_status_json(const WorkerStatus& status) {
  nlohmann::ordered_json out;
  out["kind"] = status.kind;
  out["running"] = status.running;
  if (status.busy) out["busy"] = true;
  out["crash_count"] = status.crash_count;
  if (status.consecutive_connect_failures != 0) out["consecutive_connect_failures"] = status.consecutive_connect_failures;
  if (status.pid) out["pid"] = *status.pid;
  if (status.last_error) out["last_error"] = *status.last_error;
  return out;
}

nlohmann::ordered_json worker_status_schema() {
  nlohmann::ordered_json integer = {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}};
  nlohmann::ordered_json schema;
  schema["type"] = "object";
  schema["properties"] = {
      {"kind", {{"type", "string"}}},
      {"running", {{"type", "boolean"}}},
      {"busy", {{"type", "boolean"}}},
      {"crash_count", integer},
      {"consecutive_connect_failures", integer},
      {"pid", {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}},
      {"last_error", {{"type", "string"}}},
  };
  schema["required"] = {"kind", "running", "crash_count"};
  return schema;
}

}  // namespace tq::models
