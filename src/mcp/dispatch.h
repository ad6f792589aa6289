// The answer to every JSON-RPC request of a connection: the protocol
// version rules, the admission gate (only initialize and server/discover
// until the client is admitted), the standard methods a tools-only server
// answers itself, initialize, tools/list, tools/call, and every other name
// handed to the administration methods.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/request_context.h"
#include "mcp/rpc.h"
#include "mcp/server.h"

namespace tq::mcp {

struct DispatchOutcome {
  RpcResult<Json> answer = Json::object();
  // The client was refused at initialize: answer, then close the connection.
  bool close_after = false;
};

boost::asio::awaitable<DispatchOutcome> handle_mcp_request(TavelQuornServer& server, const std::string& method,
                                                           const std::optional<Json>& params,
                                                           const RequestContext& request);

// The methods whose answer needs no store, no blocking work and no wait:
// the session may answer them on its reader without a task of their own.
bool answers_in_loop(const std::string& method);

// tools/list: the catalogue sorted by name and cut to what the connection
// and the request may see, plus the hosted-site service's own tools.
boost::asio::awaitable<Json> list_tools(TavelQuornServer& server, const RequestContext& request);

}  // namespace tq::mcp
