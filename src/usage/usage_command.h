// The command line of the usage report program `tavelquorn_usage`: its
// options, usage text and messages, and the run itself (open the log of a
// store folder read-only, summarise a window of days, print the text report
// or the summary's JSON). Reads `usage.sqlite3` and nothing else of the
// store folder; never creates or changes a file. The clock, the default
// store folder and the two output streams come from the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::usage {

inline constexpr uint64_t kUsageDefaultDays = 7;
inline constexpr uint64_t kUsageMaxDays = 90;
inline constexpr uint64_t kUsageDefaultSessions = 10;
inline constexpr uint64_t kUsageMaxSessions = 50;

struct UsageOptions {
  std::optional<std::filesystem::path> store_dir;  // none: the caller's default
  uint64_t days = kUsageDefaultDays;
  uint64_t sessions = kUsageDefaultSessions;
  bool json = false;
};

// The arguments after the program name; a later option replaces an earlier
// one. The error is the message shown above the usage text.
Result<UsageOptions, std::string> parse_usage_options(const std::vector<std::string>& args);

// The usage text, naming the program as a person types it.
void print_usage(std::ostream& out, const std::string& program);

struct UsageHost {
  std::function<uint64_t()> now_unix_ms;
  std::function<std::filesystem::path()> default_store_dir;
  std::ostream& out;
  std::ostream& err;
};

// The whole run over the argument vector (program name first); gives the
// exit code: 0 printed (or no log yet), 1 the log could not be read or
// encoded, 2 a usage error or help.
int usage_main(const std::vector<std::string>& argv, const UsageHost& host);

}  // namespace tq::usage
