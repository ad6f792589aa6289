/*
 * Turns environment text into the connection layer's settings. Each setting has a rule over a
 * given value and a thin reader that feeds it the current environment, so the rules can be run
 * without touching the environment.
 */
#include "mcp/connection_settings.h"

#include "base/settings.h"
#include "base/text.h"

namespace tq::mcp {

uint64_t destructive_per_minute_from(const std::optional<std::string>& value) {
  return base::read_count(value, kDefaultDestructivePerMinute);
}

uint64_t read_deadline_ms_from(const std::optional<std::string>& value) {
  return base::read_count(value, kDefaultReadDeadlineMs);
}

bool diagnostics_enabled_from(const std::optional<std::string>& value) {
  // Case matters here: "True" leaves diagnostics off.
  return base::read_token(value, {"1", "true", "TRUE", "yes", "YES"}, base::Trim::kWhiteSpace,
                          base::LetterCase::kExact);
}

bool usage_log_enabled_from(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string lowered = base::ascii_lower(base::trim_unicode_space(*value));
  // Only a recognised refusal turns the log off: " OFF " does, while "2" or a misspelt word leaves
  // it on.
  return !(lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false");
}

uint64_t destructive_per_minute() {
  return destructive_per_minute_from(base::env_text_now("TAVELQUORN_DESTRUCTIVE_PER_MINUTE"));
}
uint64_t read_deadline_ms() { return read_deadline_ms_from(base::env_text_now("TAVELQUORN_READ_DEADLINE_MS")); }
bool diagnostics_enabled() { return diagnostics_enabled_from(base::env_text_now("TAVELQUORN_DIAGNOSTICS")); }
bool usage_log_enabled() { return usage_log_enabled_from(base::env_text_now("TAVELQUORN_USAGE_LOG")); }

}  // namespace tq::mcp
