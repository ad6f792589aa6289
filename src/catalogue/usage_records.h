// Records of the usage tool: its arguments, its result and the usage-log
// summary with its parts (per tool, per error code, per client, recent
// sessions and their calls per tool).
#pragma once

#include "catalogue/record_meta.h"
#include "catalogue/tool_status.h"

namespace tq::catalogue {

struct UsageParams {
  // The schema of an unsigned integer starts at 0; min(1) raises that, giving 1 to 90. The default
  // 7 stands here and in def(7), and the two have to agree.
  uint32_t days = 7;       // the tool accepts 1 to 90
  uint64_t sessions = 10;  // the tool accepts 0 to 50
};

TQ_RECORD(UsageParams, kParams, "")
TQ_FIELDS(TQ_FIELD(days).min(1).max(90).def(7)
              .desc("Summarize the last this-many days (1-90; default 7; the log keeps 90)."),
          TQ_FIELD(sessions).usize().min(0).max(50).def(10)
              .desc("How many of the most recently active sessions to break down by tool (0-50)."))

struct ToolUsage {
  std::string tool;
  uint64_t calls = 0;
  uint64_t sessions = 0;
  // Divides by the window's whole session count: 30 calls in a window of 20 sessions give 1.5,
  // even if just 5 sessions used the tool.
  std::optional<double> calls_per_session;  // over all sessions in the window
  uint64_t errors = 0;
  uint64_t degraded = 0;
  double mean_latency_ms = 0.0;
  double p50_latency_ms = 0.0;
  // Nearest rank picks a measured time and does not interpolate: of 20 calls it is the 19th
  // fastest, and of 10 calls the slowest, as 9.5 rounds up to 10.
  double p95_latency_ms = 0.0;
};

TQ_RECORD(ToolUsage, kResult, "")
TQ_FIELDS(TQ_FIELD(tool), TQ_FIELD(calls),
          TQ_FIELD(sessions).desc("Sessions that called this tool."),
          TQ_FIELD(calls_per_session).desc("Calls over all sessions in the window, not only those that used it."),
          TQ_FIELD(errors), TQ_FIELD(degraded), TQ_FIELD(mean_latency_ms),
          TQ_FIELD(p50_latency_ms).def(0.0).desc("Median call time."),
          TQ_FIELD(p95_latency_ms).def(0.0).desc("Time 95 in 100 calls beat (nearest rank)."))

struct ErrorCount {
  // One row per pair of tool and error_code, so a tool failing in two ways has two rows.
  std::string tool;
  std::string error_code;  // "unknown" for failures that had none
  uint64_t count = 0;
};

TQ_RECORD(ErrorCount, kResult, "")
TQ_FIELDS(TQ_FIELD(tool), TQ_FIELD(error_code), TQ_FIELD(count))

struct ClientUsage {
  // Rows are told apart by name and version together, so two versions of one client count
  // separately.
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
  uint64_t sessions = 0;
  uint64_t calls = 0;
};

TQ_RECORD(ClientUsage, kResult, "")
TQ_FIELDS(TQ_FIELD(client_name).desc("Absent when `initialize` did not identify the client."),
          TQ_FIELD(client_version), TQ_FIELD(sessions), TQ_FIELD(calls))

struct ToolCount {
  std::string tool;
  uint64_t calls = 0;
};

TQ_RECORD(ToolCount, kResult, "")
TQ_FIELDS(TQ_FIELD(tool), TQ_FIELD(calls))

struct SessionUsage {
  std::string session_id;
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
  // A session whose calls all fall within one second has equal first_call and last_call.
  std::string first_call;  // RFC 3339 UTC, whole seconds
  std::string last_call;
  uint64_t calls = 0;
  uint64_t recalls = 0;
  // Counts successes only, so it can be lower than the number of remember calls the session made.
  uint64_t remembers = 0;
  uint64_t errors = 0;
  std::vector<ToolCount> by_tool;
};

TQ_RECORD(SessionUsage, kResult, "")
TQ_FIELDS(TQ_FIELD(session_id), TQ_FIELD(client_name), TQ_FIELD(client_version),
          TQ_FIELD(first_call).desc("RFC 3339 UTC."), TQ_FIELD(last_call).desc("RFC 3339 UTC."),
          TQ_FIELD(calls), TQ_FIELD(recalls),
          TQ_FIELD(remembers).desc("Successful `remember` calls."),
          TQ_FIELD(errors), TQ_FIELD(by_tool))

struct UsageSummary {
  std::optional<std::string> window_start;  // none: every retained row
  uint64_t total_calls = 0;
  uint64_t sessions = 0;
  uint64_t sessions_with_recall = 0;
  // With 8 sessions, 6 of them recalling, this is 0.75. None means no sessions at all, while 0.0
  // means there were sessions but none called recall.
  std::optional<double> recall_session_share;
  uint64_t recall_calls = 0;
  uint64_t recall_empty = 0;
  // The divisor is the successful recalls, not recall_calls: 12 calls with 2 failed and 3 empty
  // give 3 / 10 = 0.3. Once a call has failed, the rate can't be recomputed from recall_empty and
  // recall_calls.
  std::optional<double> recall_empty_rate;
  uint64_t remember_saves = 0;
  std::optional<double> remember_saves_per_session;
  uint64_t error_calls = 0;
  std::vector<ToolUsage> tools;
  std::vector<ErrorCount> errors;
  std::vector<ClientUsage> clients;
  std::vector<SessionUsage> recent_sessions;
  // Counts sessions, not calls. They are already missing from the figures above, so nothing is to
  // be subtracted.
  uint64_t internal_probes = 0;
};

TQ_RECORD(UsageSummary, kResult, "Tool usage figures over one time window.")
TQ_FIELDS(
    TQ_FIELD(window_start).desc("RFC 3339 UTC window start; absent means every retained row (90 days)."),
    TQ_FIELD(total_calls),
    TQ_FIELD(sessions).desc("Sessions (one per MCP connection) with at least one call."),
    TQ_FIELD(sessions_with_recall).desc("Sessions that called `recall`."),
    TQ_FIELD(recall_session_share).desc("`sessions_with_recall / sessions`; absent with no sessions."),
    TQ_FIELD(recall_calls).desc("Every `recall` call, failed ones included."),
    TQ_FIELD(recall_empty).desc("Successful `recall` calls with zero hits."),
    TQ_FIELD(recall_empty_rate).desc("`recall_empty` over successful `recall` calls; absent with none."),
    TQ_FIELD(remember_saves).desc("`remember` calls that saved something."),
    TQ_FIELD(remember_saves_per_session).desc("`remember_saves / sessions`; absent with no sessions."),
    TQ_FIELD(error_calls).desc("Calls that failed (status `error`)."),
    TQ_FIELD(tools).desc("Per tool, busiest first."),
    TQ_FIELD(errors).desc("Failed calls by tool and `error_code`, most frequent first."),
    TQ_FIELD(clients).desc("Per client name and version."),
    TQ_FIELD(recent_sessions).desc("Most recently active sessions, newest first."),
    TQ_FIELD(internal_probes).def(0).desc("Sessions left out of the figures above as internal probes."))

struct UsageToolResult {
  // Starts false while status starts at kOk, a pair the result's own rule excludes. Code that
  // fills it has to set recording to true, or status to kDegraded along with message.
  bool recording = false;
  UsageSummary summary;
  ToolStatus status = ToolStatus::kOk;  // "degraded" when not recording
  std::optional<std::string> message;
};

// As this is the root record, record_schema drops its description, while that of UsageSummary is
// kept in "$defs". The walk through summary also brings in the records for tools, errors, clients
// and sessions, and ToolCount through by_tool.
TQ_RECORD(UsageToolResult, kResult, "The `usage` tool's result.")
TQ_FIELDS(TQ_FIELD(recording).desc("Whether this server is currently recording tool calls."),
          TQ_FIELD(summary),
          TQ_FIELD(status).desc("`\"ok\"`, or `\"degraded\"` when `recording` is `false`, `message` says."),
          TQ_FIELD(message).desc("Set only when `status` isn't `\"ok\"`."))

}  // namespace tq::catalogue
