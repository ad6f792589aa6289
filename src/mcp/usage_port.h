// The tool-call usage log as the call wrapper uses it: one row per finished
// call, written on a blocking worker thread. The daemon supplies the log
// (table tool_calls of usage.sqlite3) and the way to open one in a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "catalogue/usage_records.h"

namespace tq::mcp {

struct UsageRow {
  uint64_t ts_unix_ms = 0;
  std::string tool;
  uint64_t latency_ms = 0;
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
  std::string session_id;
  std::optional<uint64_t> hit_count;
  // hit_count is 0; absent with hit_count.
  std::optional<bool> empty;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> partition_id;
};

class UsageLog {
 public:
  virtual ~UsageLog() = default;
  // Blocking; safe from any thread. The error is a sentence.
  virtual Status<std::string> record(const UsageRow& row) = 0;
  // The figures of the rows at or after `since` (every row when none), with
  // at most `sessions` recent sessions broken down; the usage tool reads
  // them through the connection's open log. Blocking.
  virtual Result<catalogue::UsageSummary, std::string> summary(std::optional<uint64_t> since,
                                                               uint64_t sessions) = 0;
};

// Opens (creating when needed) the usage log in a store folder.
using UsageLogOpener =
    std::function<Result<std::shared_ptr<UsageLog>, std::string>(const std::filesystem::path& store_folder)>;

}  // namespace tq::mcp
