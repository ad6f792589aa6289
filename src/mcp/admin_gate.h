// The handler of every method the MCP standard does not define: decides
// who may call which `tavelquorn/<verb>` administration method, then runs
// the client identity and sync schedule methods here, `tavelquorn/stop`,
// or the daemon's other administration methods (AdminMethods). Refusals
// are -32601 without data.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/request_context.h"
#include "mcp/rpc.h"
#include "mcp/server.h"

namespace tq::mcp {

boost::asio::awaitable<RpcResult<Json>> run_admin_command(TavelQuornServer& server, const std::string& method,
                                                          const std::optional<Json>& params,
                                                          const RequestContext& request);

// The fallback of tavelquorn/stop on a connection without the daemon's stop
// signal: after 200 ms (so the answer leaves first) it raises the same
// orderly stop a console signal would (SIGTERM to this process).
boost::asio::awaitable<void> stop_after_delay();

}  // namespace tq::mcp
