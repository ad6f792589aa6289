// The pieces of the usage summary that callers and tests name on their own:
// the probe-session query, the nearest-rank percentile and the single-count
// query runner. The summary itself is UsageLog::summary (usage_log.h).
// Pure functions apart from count_since, which reads the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "usage/sqlite.h"

namespace tq::usage {

// The client names of the system's own probes and console sessions (the
// admin tool's status probe and custom requests, its recall and its
// export), left out of every figure: a person's own export is not use by
// a client.
inline constexpr const char* kProbeClientNames[] = {"tavelquorn_preflight", "tavelquorn_liveness",
                                                    "tavelquorn-internal", "tavelquorn-cli", "tavelquorn-export"};

// The query that lists the sessions of the system's own probes, over every
// row of the file: sessions whose largest client name is a probe name, and
// one-call `diagnostics` or `ping` sessions of the default client name.
// Built from the constants above only; it carries no parameters.
const std::string& probe_sessions_sql();

// The start of a window of `days` days ending at `now_unix_ms`:
// now − days × 86,400,000, or 0 when that would lie before 1970. The usage
// tool and the report program both count from it.
uint64_t usage_window_start(uint64_t now_unix_ms, uint64_t days);

// Nearest rank over ascending values: the value at rank ceil(n * p / 100),
// kept within 1..n; 0 with no values.
double usage_latency_percentile(const std::vector<int64_t>& sorted_values, double percent);

// Runs a single-count query with ?1 bound to the window start and gives
// column 0 of its only row.
Result<uint64_t, SqliteError> count_since(SqliteDb& db, const std::string& sql, int64_t window_start);

}  // namespace tq::usage
