// The server information every MCP client receives: the tools capability,
// the server's name and version, and the instructions text that tells an
// assistant when and how to use the memory tools. Pure; touches nothing.
#pragma once

#include <string_view>

#include "mcp/rpc.h"

namespace tq::mcp {

inline constexpr std::string_view kServerName = "tavelquorn";

// The instructions text, one line of plain ASCII.
std::string_view server_instructions();

// {"protocolVersion": "2026-07-28", "capabilities": {"tools": {}},
//  "serverInfo": {"name", "version"}, "instructions"}; the same for every
// connection. initialize replaces protocolVersion with the negotiated one.
Json server_info();

}  // namespace tq::mcp
