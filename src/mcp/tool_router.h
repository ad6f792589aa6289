// The seam between the MCP server and the tool catalogue: the server lists
// and calls tools only through ToolRouter, which the catalogue implements
// (and tests implement with tools of their own). A router holds no
// per-connection state; handlers get the connection's server object and
// the call's context explicitly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/call_info.h"
#include "mcp/request_context.h"
#include "mcp/rpc.h"
#include "mcp/tool_error.h"

namespace tq::mcp {

class TavelQuornServer;

struct ToolCall {
  // Exactly as the client sent it.
  std::string name;
  // The arguments object, when the call had one.
  std::optional<Json> arguments;
  const RequestContext* request = nullptr;
  // The call's context: handlers read the client and relay scope from it and
  // report hit_count, partition_id and lock waits into it.
  CallInfo* info = nullptr;
};

class ToolRouter {
 public:
  virtual ~ToolRouter() = default;

  // The descriptor of every enabled tool ({"name", "title", "description",
  // "inputSchema" with "properties" and "required", "outputSchema",
  // "annotations"}), in any order.
  virtual std::vector<Json> tool_descriptors() const = 0;
  // The descriptor of the enabled tool with exactly this name, or null.
  virtual const Json* find_tool(std::string_view name) const = 0;
  // Runs the tool's handler. The outcome is a CallToolResult object or an
  // error object; arguments that cannot be decoded give -32602 with a message
  // beginning "failed to deserialize parameters:". Called only for names that
  // find_tool knows.
  virtual boost::asio::awaitable<ToolOutcome> call_tool(TavelQuornServer& server, const ToolCall& call) = 0;
};

}  // namespace tq::mcp
