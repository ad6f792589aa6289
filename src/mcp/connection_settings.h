// The connection layer's settings from the environment: the per-minute
// limit of destructive calls, the store read deadline, the diagnostics
// switch and the usage-log switch. Each reader reads the environment when
// called; the daemon reads them once at start and hands the values on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tq::mcp {

inline constexpr uint64_t kDefaultDestructivePerMinute = 20;
inline constexpr uint64_t kDefaultReadDeadlineMs = 2000;

// TAVELQUORN_DESTRUCTIVE_PER_MINUTE: trimmed, an optional "+" and decimal
// digits fitting in 64 bits; 0 means no limit; anything else 20.
uint64_t destructive_per_minute();
// TAVELQUORN_READ_DEADLINE_MS, read the same way; 0 means no deadline;
// anything else 2000.
uint64_t read_deadline_ms();
// TAVELQUORN_DIAGNOSTICS trimmed is exactly "1", "true", "TRUE", "yes" or "YES".
bool diagnostics_enabled();
// False when TAVELQUORN_USAGE_LOG, trimmed and lower-cased, is "0", "no",
// "off" or "false"; true otherwise (also when unset or not text).
bool usage_log_enabled();

// The same rules over a given value (none when unset or not text).
uint64_t destructive_per_minute_from(const std::optional<std::string>& value);
uint64_t read_deadline_ms_from(const std::optional<std::string>& value);
bool diagnostics_enabled_from(const std::optional<std::string>& value);
bool usage_log_enabled_from(const std::optional<std::string>& value);

}  // namespace tq::mcp
