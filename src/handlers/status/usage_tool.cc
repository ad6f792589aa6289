/*
 * Summarises the tool-call log over a window of days for local callers. usage refuses remote
 * calls, checks the ranges and works out the window start, then asks the connection's open log, or
 * read_only_summary when there is none. A read that fails by either path ends in unreadable, which
 * logs the cause and returns a general error.
 */
#include "handlers/status/usage_tool.h"

#include "base/log.h"
#include "base/time.h"
#include "handlers/arg_checks.h"
#include "handlers/result_helpers.h"
#include "mcp/call_wrapper.h"
#include "mcp/tool_error.h"
#include "usage/usage_log.h"

namespace tq::handlers {
namespace {

using mcp::ToolErrorCode;

constexpr std::string_view kNotRecording =
    "this server isn't recording tool calls (TAVELQUORN_USAGE_LOG is off, or the log couldn't be opened; see the "
    "server's stderr log); `summary` covers only what was recorded earlier";

// The cause goes to the log alone; the caller's message only points there.
mcp::RpcError unreadable(const std::string& why) {
  base::log_text_with_tag("tavelquorn_stdio", "usage: couldn't read the usage log: " + why);
  return mcp::tool_error(mcp::kInternalError, ToolErrorCode::kUsageLogUnavailable,
                         "the usage log couldn't be read; see the server's stderr log for detail");
}

// The summary of the folder's log as it stands, without recording into it.
Result<catalogue::UsageSummary, std::string> read_only_summary(CallContext& call, uint64_t since, uint64_t sessions) {
  std::optional<std::filesystem::path> folder = call.server().store_dir;
  // The guard is a temporary, so the store is held for this one statement and is free again before
  // the log is opened. Taking it can wait behind a writer.
  if (!folder && call.services().store) folder = call.lock_gated()->dir();
  if (!folder) return make_err(std::string("the store folder is not known"));
  auto opened = usage::UsageLog::open(*folder);
  if (!opened.ok()) return make_err(opened.error().message);
  // Opening can succeed with no log to read. That gives a summary holding just the window start,
  // not an error.
  if (!opened.value()) {
    catalogue::UsageSummary empty;
    empty.window_start = base::format_rfc3339_ms(since);
    return empty;
  }
  auto summed = (*opened.value())->summary(since, sessions);
  if (!summed.ok()) return make_err(summed.error().message);
  return std::move(summed).value();
}

}  // namespace

mcp::RpcResult<catalogue::UsageToolResult> usage(catalogue::UsageParams params, CallContext& call) {
  // Tested before the arguments, so a remote caller gets this refusal even when its ranges are
  // wrong too.
  if (call.remote_connection() || call.remote()) {
    return make_err(mcp::tool_error(mcp::kInvalidParams, ToolErrorCode::kRelayScope,
                                    "usage reads this computer's own tool-call log, which covers every client on "
                                    "it, so it is not available over a remote connection; next: run it on the "
                                    "computer itself"));
  }
  if (auto days = check_range("days", params.days, 1, 90); !days.ok()) return make_err(std::move(days).error());
  if (auto sessions = check_range("sessions", params.sessions, 0, 50); !sessions.ok()) {
    return make_err(std::move(sessions).error());
  }
  const uint64_t since = usage_window_start(base::now_unix_ms(), params.days);
  catalogue::UsageToolResult out;
  // Holding a shared_ptr keeps the log alive until the summary is done.
  std::shared_ptr<mcp::UsageLog> log = mcp::usage_log_of(call.server());
  out.recording = log != nullptr;
  auto summed = log ? log->summary(since, params.sessions) : read_only_summary(call, since, params.sessions);
  if (!summed.ok()) return make_err(unreadable(summed.error()));
  out.summary = std::move(summed).value();
  // The summary is still returned here; the message and the degraded status tell the caller that
  // newer calls may be absent from it.
  if (!out.recording) {
    out.message = join_notes({std::string(kNotRecording)});
    out.status = catalogue::ToolStatus::kDegraded;
  }
  return out;
}

}  // namespace tq::handlers
