// Helpers of the usage-log tests: a log folder per test, rows written with
// our own insert, direct SQL on the file through a second connection of
// our own, and the sqlite3 shell as an outside reader.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_program.h"
#include "common/temp_dir.h"
#include "usage/sqlite.h"
#include "usage/usage_log.h"

namespace tq::usage::testing {

inline constexpr const char* kSqliteShell = "/usr/bin/sqlite3";

inline ToolCallRecord call(std::string session, std::string tool, uint64_t ts, std::string status = "ok") {
  ToolCallRecord r;
  r.ts_unix_ms = ts;
  r.tool = std::move(tool);
  r.latency_ms = 5;
  r.session_id = std::move(session);
  r.status = std::move(status);
  return r;
}

inline std::filesystem::path log_file(const std::filesystem::path& folder) { return folder / kUsageLogFileName; }

// Runs SQL through the sqlite3 shell and gives what it printed (trimmed).
inline std::string shell(const std::filesystem::path& db, const std::string& sql, bool read_only = true) {
  std::vector<std::string> args;
  if (read_only) args.push_back("-readonly");
  args.insert(args.end(), {"-cmd", ".timeout 2000", db.string(), sql});
  tq::testing::ProgramRun run = tq::testing::run_program(kSqliteShell, args);
  EXPECT_TRUE(run.success) << sql << ": " << run.err;
  while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == '\r')) run.out.pop_back();
  return run.out;
}

inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace tq::usage::testing
