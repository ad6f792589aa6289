/*
 * Reads a call's context through a pointer that may be null, and formats the slow-call log line
 * from timings and a failure count its caller passes in.
 */
#include "mcp/call_info.h"

#include "mcp/tool_error.h"

namespace tq::mcp {

std::optional<std::string> current_client_name(const CallInfo* info) {
  return info ? info->client_name : std::nullopt;
}
std::optional<RelayScope> current_relay_scope(const CallInfo* info) {
  return info ? info->relay_scope : std::nullopt;
}
std::optional<std::string> current_grant_id(const CallInfo* info) { return info ? info->grant_id : std::nullopt; }
bool call_is_remote(const CallInfo* info) { return info != nullptr && info->is_remote(); }

bool is_internal_client_name(const std::optional<std::string>& name) {
  return name && (*name == "tavelquorn-internal" || *name == "tavelquorn_liveness" || *name == "tavelquorn_preflight");
}

std::optional<std::string> slow_call_record(std::string_view tool, std::chrono::nanoseconds total,
                                            std::chrono::nanoseconds lock_wait,
                                            const std::optional<std::string>& client, uint64_t failures) {
  // The cast drops the fraction, so 4.999 s counts as 4 and gives no line, while 5.000 s gives
  // one.
  if (std::chrono::duration_cast<std::chrono::seconds>(total).count() < 5) return std::nullopt;
  const uint64_t total_ms = whole_ms(total);
  const uint64_t wait_ms = whole_ms(lock_wait);
  // The values are unsigned, so a wait as long as the total or longer must give 0 instead of
  // wrapping. With 7200 ms in all and 2200 ms waiting, the work is 5000 ms.
  const uint64_t work_ms = total_ms > wait_ms ? total_ms - wait_ms : 0;
  return "[tavelquorn] slow call: tool=" + std::string(tool) + " total_ms=" + std::to_string(total_ms) +
         " lock_wait_ms=" + std::to_string(wait_ms) + " work_ms=" + std::to_string(work_ms) +
         " client=" + client.value_or("unknown") + " usage_write_failures_total=" + std::to_string(failures);
}

std::atomic<uint64_t>& usage_write_failures_total() {
  static std::atomic<uint64_t> count{0};
  return count;
}

}  // namespace tq::mcp
