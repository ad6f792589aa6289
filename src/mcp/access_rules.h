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

namespace tq::mcp {

// The 16-byte ids named by a scope's partition texts (26-character key
// texts; other texts name nothing).
std::set<ObjectKey> partition_id_set(const std::vector<std::string>& partitions);

// The partition a call may work in under its relay scope: the target when
// the scope allows it (or there is no limit), none when there is no target
// and `allow_no_target`, the scope's only partition for a call without a
// target, or a refusal (an unknown-partition error for targets outside the
// scope).
RpcResult<std::optional<ObjectKey>> check_relay_scope_partition(const CallInfo* info, std::string_view tool,
                                                                std::string_view asked,
                                                                const std::optional<ObjectKey>& target,
                                                                bool allow_no_target);

// The relay-scope refusal (-32602, relay_scope, with read_only and
// partitions) carrying `message`.
RpcError read_only_connection_error(const RelayScope& scope, std::string message);
// "This connection is read-only; <tool> is not available. next: ..."
RpcError read_only_tool_error(const RelayScope& scope, std::string_view tool);
// "This connection may only reach <n> partition(s); <tool> asked for <asked>. next: ..."
RpcError read_only_action_error(const RelayScope& scope, std::string_view tool, std::string_view asked);
RpcError partition_use_unavailable_error(const RelayScope& scope);
// -32600 keys_local_only.
RpcError local_only_error(std::string_view tool);
// The hosted-site tools on a read-only relayed call: -32600 live_read_only.
std::optional<RpcError> check_live_write_allowed(const CallInfo* info, std::string_view tool);
// storage tools naming a local file over a remote call.
std::optional<RpcError> check_local_file_allowed(const CallInfo* info, std::string_view tool,
                                                 std::string_view argument);
std::optional<RpcError> check_launch_allowed(const CallInfo* info, bool names_folder);

// Time left before `deadline`; none once it has passed.
std::optional<std::chrono::steady_clock::duration> time_left_until(std::chrono::steady_clock::time_point deadline);

}  // namespace tq::mcp
