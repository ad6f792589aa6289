// Which AI clients have used the memory: a read-only reader of the store's
// usage log (usage.sqlite3) giving each client name's latest tool call,
// newest first, leaving out the system's own probe sessions and programs.
// Never creates or writes the log; the daemon keeps writing while it reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "usage/sqlite.h"

namespace tq::client_config {

namespace fs = std::filesystem;

// A read-only connection to a usage log, used under its own lock.
class UsageLogReader {
 public:
  explicit UsageLogReader(usage::SqliteDb db) : db_(std::move(db)) {}

  // Client name and its latest call time in Unix milliseconds.
  Result<std::vector<std::pair<std::string, int64_t>>, std::string> recent_clients();

 private:
  std::mutex mutex_;
  usage::SqliteDb db_;
};

// None when the store has no usage.sqlite3.
Result<std::unique_ptr<UsageLogReader>, std::string> open_usage_log(const fs::path& store);

// The SQL of the read, clause by clause.
const std::string& recent_clients_sql();

}  // namespace tq::client_config
