// The server's tool router over the tool catalogue: tools/list shows the 29
// catalogue tools with their schemas, and tools/call runs a call through the
// catalogue's routing table (argument decoding, the tool's handler, result
// encoding). The handlers are callbacks that the daemon supplies per call,
// so that each one captures the connection's server and the call's context;
// a handler may finish at once or later on any thread, and its answer is
// brought back to the call's own coroutine. Holds no per-connection state.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/tool_router.h"
#include "tools/tool_routing.h"

namespace tq::mcp {

// The handlers of one call. Slots left empty answer -32603.
using ToolHandlerFactory = std::function<tools::ToolHandlers(TavelQuornServer& server, const ToolCall& call)>;

class CatalogueRouter : public ToolRouter {
 public:
  // Without a factory every tool answers -32603.
  explicit CatalogueRouter(ToolHandlerFactory handlers = nullptr);

  // The catalogue's tool objects, sorted by name.
  std::vector<Json> tool_descriptors() const override { return descriptors_; }
  const Json* find_tool(std::string_view name) const override;
  // Decoding failures give -32602 "failed to deserialize parameters: ...";
  // a handler's tool error passes on as the server's error object; a
  // handler that drops its completion without calling it answers -32603.
  boost::asio::awaitable<ToolOutcome> call_tool(TavelQuornServer& server, const ToolCall& call) override;

 private:
  ToolHandlerFactory handlers_;
  std::vector<Json> descriptors_;
};

// The server's error object of a tool-layer error, field for field.
RpcError rpc_error_of(tools::ToolCallError error);

}  // namespace tq::mcp
