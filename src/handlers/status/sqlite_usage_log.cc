/*
 * Adapts the usage module's log to the interface the MCP server records through. Calls are
 * forwarded to the shared log, and a failure is passed on as its message alone. The opener returns
 * a function that migrates the log in a given folder and wraps it, so nothing is opened until that
 * function runs.
 */
#include "handlers/status/sqlite_usage_log.h"

namespace tq::handlers {

Status<std::string> SqliteUsageLog::record(const mcp::UsageRow& row) {
  usage::ToolCallRecord call;
  call.ts_unix_ms = row.ts_unix_ms;
  call.tool = row.tool;
  call.latency_ms = row.latency_ms;
  call.client_name = row.client_name;
  call.client_version = row.client_version;
  call.session_id = row.session_id;
  call.hit_count = row.hit_count;
  call.status = row.status;
  call.error_code = row.error_code;
  call.partition_id = row.partition_id;
  auto written = log_->record(call);
  if (!written.ok()) return make_err(written.error().message);
  // The empty status means success; the value the log returned is not passed on.
  return {};
}

Result<catalogue::UsageSummary, std::string> SqliteUsageLog::summary(std::optional<uint64_t> since,
                                                                     uint64_t sessions) {
  auto summed = log_->summary(since, sessions);
  if (!summed.ok()) return make_err(summed.error().message);
  return std::move(summed).value();
}

mcp::UsageLogOpener sqlite_usage_log_opener() {
  return [](const std::filesystem::path& folder) -> Result<std::shared_ptr<mcp::UsageLog>, std::string> {
    auto opened = usage::UsageLog::migrate(folder);
    if (!opened.ok()) return make_err(opened.error().message);
    return std::shared_ptr<mcp::UsageLog>(std::make_shared<SqliteUsageLog>(std::move(opened).value()));
  };
}

}  // namespace tq::handlers
