/*
 * Keeps the rules of the exit ledger, in which a crash is noticed only afterwards. begin_run finds
 * the running flag still set from the previous run, has count_abnormal_exit record that, and then
 * marks the new run. exit_snapshot changes nothing: it condenses the ledger for one version and
 * names the isolation rule that applies. The caller owns the RunState and passes in the time, so
 * equal inputs give equal results.
 */
#include "records/run_state.h"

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

// Writes only the object, so the caller must have written its key just before.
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

ExitSnapshot exit_snapshot(const RunState& state, std::string_view version, uint64_t now_unix_ms) {
  ExitSnapshot snapshot;
  snapshot.version = std::string(version);
  // The total spans all versions, "unknown" included, while the lookups below use the exact
  // version text and leave 0 when it has no entry.
  for (const auto& [v, count] : state.abnormal_by_version) snapshot.abnormal_exits_total += count;
  if (auto it = state.abnormal_by_version.find(snapshot.version); it != state.abnormal_by_version.end())
    snapshot.abnormal_exits_this_version = it->second;
  if (auto it = state.panics_by_version.find(snapshot.version); it != state.panics_by_version.end())
    snapshot.panics_this_version = it->second;
  // Clamped at 0 so that a small clock value cannot wrap. With now at 700000000 the bound is
  // 95200000, and an exit at exactly that time still counts as recent.
  const uint64_t bound = now_unix_ms > kRecentAbnormalWindowMs ? now_unix_ms - kRecentAbnormalWindowMs : 0;
  if (auto it = state.abnormal_times_by_version.find(snapshot.version); it != state.abnormal_times_by_version.end()) {
    for (uint64_t at : it->second)
      if (at >= bound) ++snapshot.abnormal_exits_this_version_recent;
  }
  // One panic is enough however old it is, since panics carry no times here; abnormal exits need
  // two inside the window.
  if (snapshot.panics_this_version != 0) {
    snapshot.isolation_rule = "panic_this_version";
  } else if (snapshot.abnormal_exits_this_version_recent >= 2) {
    snapshot.isolation_rule = "two_abnormal_exits_within_7_days";
  }
  snapshot.by_version = state.abnormal_by_version;
  snapshot.last_abnormal_unix_ms = state.last_abnormal_unix_ms;
  return snapshot;
}

void count_abnormal_exit(RunState& state, std::string_view version, uint64_t now_unix_ms) {
  const std::string key(version);
  ++state.abnormal_by_version[key];
  state.last_abnormal_unix_ms = now_unix_ms;
  std::vector<uint64_t>& times = state.abnormal_times_by_version[key];
  times.push_back(now_unix_ms);
  // The newest time is at the back, so the front is dropped: a 33rd entry removes one, and a
  // longer list read from a file shrinks to 32 at once. The count in abnormal_by_version is not
  // reduced with it.
  if (times.size() > kAbnormalTimesKept) times.erase(times.begin(), times.end() - kAbnormalTimesKept);
}

void begin_run(RunState& state, std::string_view version, uint64_t now_unix_ms) {
  // This must come before the fields are overwritten, because the exit belongs to the version that
  // was running, not the one now starting. The time recorded is when the exit is discovered.
  if (state.running) count_abnormal_exit(state, state.version.empty() ? "unknown" : state.version, now_unix_ms);
  state.running = true;
  state.startup_version.clear();
  state.version = std::string(version);
  state.started_unix_ms = now_unix_ms;
}

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_RECORD(RunState, run_state_record)
}  // namespace tq::records::json
