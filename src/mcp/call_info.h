// The context of one tool call (CallInfo): who calls, under which relay
// grant and scope, and what the handler reports back (hits, partition, time
// spent waiting for the store). The call wrapper makes one per call and
// hands it explicitly to the handler; nothing else sees it. Also the
// slow-call line and the process-wide count of lost usage rows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mcp/relay_scope.h"

namespace tq::mcp {

struct CallInfo {
  std::optional<uint64_t> hit_count;
  std::optional<std::string> client_name;
  std::optional<RelayScope> relay_scope;
  std::optional<std::string> grant_id;
  std::optional<std::string> partition_id;
  std::chrono::nanoseconds lock_wait{0};
  // The connection's role is remote.
  bool remote = false;

  // A relayed call: it carries a grant, or its connection is remote.
  bool is_remote() const { return grant_id.has_value() || remote; }
  void record_lock_wait(std::chrono::nanoseconds waited) { lock_wait += waited; }
};

// The readers the handlers use; each gives nothing when there is no call.
std::optional<std::string> current_client_name(const CallInfo* info);
std::optional<RelayScope> current_relay_scope(const CallInfo* info);
std::optional<std::string> current_grant_id(const CallInfo* info);
bool call_is_remote(const CallInfo* info);

// The system's own probe and internal client names, byte for byte.
bool is_internal_client_name(const std::optional<std::string>& name);

// "[tavelquorn] slow call: ..." for a call of 5 whole seconds or more.
std::optional<std::string> slow_call_record(std::string_view tool, std::chrono::nanoseconds total,
                                            std::chrono::nanoseconds lock_wait,
                                            const std::optional<std::string>& client, uint64_t failures);

// Usage-log rows that could not be written, over the life of the process.
std::atomic<uint64_t>& usage_write_failures_total();

}  // namespace tq::mcp
