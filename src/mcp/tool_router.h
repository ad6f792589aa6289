// The seam between the MCP server and the tool handlers. The server knows
// the tools from the catalogue (what tools/list shows, what the argument
// check and the call limits read); it hands each vetted call of a catalogue
// tool to the ToolRouter, which runs that tool's handler. The daemon's
// router is the handlers module's; tests give routers of their own. A
// router holds no per-connection state: the connection's server object and
// the call's context come with every call.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "catalogue/catalogue.h"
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
  // The catalogue entry of the tool; set for every call that reaches a router.
  const catalogue::CatalogueEntry* tool = nullptr;
  // When set, the router calls it with the handler's outcome on the blocking
  // thread that ran the handler, right after it returned (not when it
  // threw). The call wrapper writes the call's usage row there, so that the
  // row costs no second trip to the blocking pool before the answer leaves.
  std::function<void(const ToolOutcome&)> after_handler;
};

class ToolRouter {
 public:
  virtual ~ToolRouter() = default;

  // Runs the tool's handler. The outcome is a CallToolResult object or an
  // error object; arguments that cannot be decoded give -32602 with a message
  // beginning "failed to deserialize parameters:". The call has passed every
  // check of the call wrapper and holds its permit while this runs. A router
  // that runs the handler on a blocking thread calls call.after_handler
  // there; one that does not leaves the usage row to the wrapper's own trip.
  virtual boost::asio::awaitable<ToolOutcome> call_tool(TavelQuornServer& server, const ToolCall& call) = 0;
};

}  // namespace tq::mcp
