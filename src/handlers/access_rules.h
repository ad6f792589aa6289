// What a relayed or remote call may not do, and the refusals it gets:
// read-only scopes may not write, scopes limited to named partitions reach
// only those (others look absent), and secrets, local files and folders are
// for apps on this computer only. Pure builders over the call's CallInfo.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_key.h"
#include "mcp/call_info.h"
#include "mcp/relay_scope.h"
#include "mcp/rpc.h"

namespace tq::handlers {

// The 16-byte ids named by a scope's partition texts (26-character key
// texts; other texts name nothing).
std::set<ObjectKey> partition_id_set(const std::vector<std::string>& partitions);

// The partition a call may work in under its relay scope: the target when
// the scope allows it (or there is no limit), none when there is no target
// and `allow_no_target`, the scope's only partition for a call without a
// target, or a refusal (an unknown-partition error for targets outside the
// scope).
mcp::RpcResult<std::optional<ObjectKey>> check_relay_scope_partition(const mcp::CallInfo* info, std::string_view tool,
                                                                     std::string_view asked,
                                                                     const std::optional<ObjectKey>& target,
                                                                     bool allow_no_target);

// "This connection may only reach <n> partition(s); <tool> asked for <asked>. next: ..."
mcp::RpcError read_only_action_error(const mcp::RelayScope& scope, std::string_view tool, std::string_view asked);
mcp::RpcError partition_use_unavailable_error(const mcp::RelayScope& scope);
// -32600 keys_local_only.
mcp::RpcError local_only_error(std::string_view tool);
// storage tools naming a local file over a remote call.
std::optional<mcp::RpcError> check_local_file_allowed(const mcp::CallInfo* info, std::string_view tool,
                                                      std::string_view argument);
std::optional<mcp::RpcError> check_launch_allowed(const mcp::CallInfo* info, bool names_folder);

// Time left before `deadline`; none once it has passed.
std::optional<std::chrono::steady_clock::duration> time_left_until(std::chrono::steady_clock::time_point deadline);

}  // namespace tq::handlers
