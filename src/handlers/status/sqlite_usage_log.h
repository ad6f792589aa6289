// The usage log of the store folder (usage.sqlite3, the usage module's) as
// the MCP server records into it and the usage tool reads it: one row per
// finished tool call, and the summary of a window. The daemon hands
// `sqlite_usage_log_opener()` to its connections.
#pragma once

#include <memory>

#include "mcp/usage_port.h"
#include "usage/usage_log.h"

namespace tq::handlers {

class SqliteUsageLog : public mcp::UsageLog {
 public:
  explicit SqliteUsageLog(std::shared_ptr<usage::UsageLog> log) : log_(std::move(log)) {}

  Status<std::string> record(const mcp::UsageRow& row) override;
  Result<catalogue::UsageSummary, std::string> summary(std::optional<uint64_t> since, uint64_t sessions) override;

 private:
  std::shared_ptr<usage::UsageLog> log_;
};

// Opens the folder's log for recording (created or upgraded, old rows
// pruned); the error is a sentence.
mcp::UsageLogOpener sqlite_usage_log_opener();

}  // namespace tq::handlers
