#include "records/run_state.h"

#include "base/atomic_file.h"
#include "base/text.h"
#include "records/json/json_writer.h"

namespace tq::records {
namespace {

const json::RecordDesc<RunState>& run_state_record() {
  static const auto desc = json::record<RunState>("RunState", {
      json::defaulted<&RunState::running>("running"),
      json::defaulted<&RunState::version>("version"),
      json::defaulted<&RunState::started_unix_ms>("started_unix_ms"),
      json::defaulted<&RunState::abnormal_by_version>("abnormal_by_version"),
      json::defaulted<&RunState::panics_by_version>("panics_by_version"),
      json::defaulted<&RunState::last_abnormal_unix_ms>("last_abnormal_unix_ms"),
      json::defaulted<&RunState::abnormal_times_by_version>("abnormal_times_by_version"),
      json::defaulted<&RunState::startup_version>("startup_version"),
  });
  return desc;
}

void write_counts(json::JsonWriter& w, const std::map<std::string, uint64_t>& counts) {
  w.begin_object();
  for (const auto& [version, count] : counts) w.key(version).unsigned_integer(count);
  w.end_object();
}

}  // namespace

json::JsonResult<RunState> read_run_state_text(std::string_view text) { return json::read_json<RunState>(text); }

std::string write_run_state_text(const RunState& state) {
  json::JsonWriter w;
  w.begin_object();
  w.key("running").boolean(state.running);
  w.key("version").string(state.version);
  w.key("started_unix_ms").unsigned_integer(state.started_unix_ms);
  w.key("abnormal_by_version");
  write_counts(w, state.abnormal_by_version);
  w.key("panics_by_version");
  write_counts(w, state.panics_by_version);
  w.key("last_abnormal_unix_ms");
  if (state.last_abnormal_unix_ms) {
    w.unsigned_integer(*state.last_abnormal_unix_ms);
  } else {
    w.null();
  }
  w.key("abnormal_times_by_version").begin_object();
  for (const auto& [version, times] : state.abnormal_times_by_version) {
    w.key(version).begin_array();
    for (uint64_t t : times) w.unsigned_integer(t);
    w.end_array();
  }
  w.end_object();
  w.key("startup_version").string(state.startup_version);
  w.end_object();
  return w.take();
}

RunState read_run_state(const std::filesystem::path& store_folder) {
  auto bytes = base::read_file(store_folder / kRunStateFile);
  if (!bytes.ok() || !base::is_valid_utf8(*bytes)) return RunState{};
  auto state = read_run_state_text(*bytes);
  if (!state.ok()) return RunState{};
  return std::move(state).value();
}

void write_run_state(const std::filesystem::path& store_folder, const RunState& state) {
  (void)base::write_file_atomic(store_folder / kRunStateFile, write_run_state_text(state));
}

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_RECORD(RunState, run_state_record)
}  // namespace tq::records::json
