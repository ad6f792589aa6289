// What a relayed request was granted, as the relay client states it in the
// request's `_meta` under "io.tavelquorn/relay_scope": a grant id, a
// read-only flag and the partitions the remote assistant may reach. Reads
// it strictly (both fields required), since a remote connection is only
// served under a grant and a scope it can read. Pure; touches nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/rpc.h"

namespace tq::mcp {

inline constexpr std::string_view kMetaRelayScope = "io.tavelquorn/relay_scope";

struct RelayScope {
  bool read_only = false;
  std::vector<std::string> partitions;
  bool operator==(const RelayScope&) const = default;
};

// An object with a boolean `read_only` and an array of strings `partitions`
// (other keys ignored), or the two-element array [read_only, partitions];
// anything else is unreadable (none).
std::optional<RelayScope> decode_relay_scope(const Json& value);

// A read-only scope refuses every tool that writes to the store or reaches
// the hosted-site service; a scope that is not read-only refuses nothing.
bool refuses_tool(const RelayScope& scope, std::string_view tool);

// The request-level readers. `meta` is the request's `_meta` value, or null
// when the request has none. All three give nothing for a local connection.
//
// The scope that limits the call: none when absent or unreadable, and none
// when it is neither read-only nor limited to partitions.
std::optional<RelayScope> relay_scope_of_request(bool remote, const Json* meta);
// True when a remote request has no `_meta` at all, or a relay scope that
// cannot be read.
bool relay_scope_unreadable(bool remote, const Json* meta);
// The `grant_id` text inside the relay scope object.
std::optional<std::string> grant_id_of_request(bool remote, const Json* meta);

// The scope a relayed request is served under: the relay's claim narrowed by
// the daemon's own cap for the grant, the partitions the person allowed it
// to write in (empty: every partition), or none when the person has not
// allowed it to write. Such a grant is read-only whatever the relay claims
// (its partitions stay as claimed); an allowed grant keeps the claim within
// its partitions, and a claim that reaches none of them is read-only. Never
// wider than the claim; none means unlimited.
std::optional<RelayScope> narrow_to_grant(std::optional<RelayScope> claimed,
                                          const std::optional<std::vector<std::string>>& write_partitions);

// The refusal a relay scope makes (-32602, error_code relay_scope, with the
// scope's read_only and partitions) carrying `message`.
RpcError read_only_connection_error(const RelayScope& scope, std::string message);
// "This connection is read-only; <tool> is not available. next: ..."
RpcError read_only_tool_error(const RelayScope& scope, std::string_view tool);

}  // namespace tq::mcp
