// How a store engine failure reaches an MCP client: the error code, the
// JSON-RPC code and the message of each EngineError kind, and the
// "[tavelquorn_stdio] " line some of them leave; also the partition
// refusals that are worded as engine failures. Pure builders; write only
// their log lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "mcp/rpc.h"

namespace tq::handlers {

// The tool error of an engine error. An I/O error counts as a full disk when
// the platform classifies it so (ENOSPC, EDQUOT); a RecoveryRequired error
// when its detail reports a full disk.
mcp::RpcError engine_error_to_mcp_error(const EngineError& error);

// "partition not found: no such partition: <id>; next: call partition_list
// for the current ids"
mcp::RpcError unknown_partition_id_error(std::string_view id_text);
// An unknown partition named by "id:<ulid>" or by display name.
mcp::RpcError unknown_partition_target_error(std::string_view asked, std::string_view id_text);
// The refusal of a name reserved for importers' private partitions.
mcp::RpcError check_importer_partition_name(std::string_view name,
                                            std::vector<std::string> source_kind_display_names);

}  // namespace tq::handlers
