// Everything that happens to a tools/call on its way into and out of a tool
// handler: the preamble partition is bound once per connection; a relayed
// call must show a grant and a readable scope and pass relay admission; a
// read-only scope and the tool's input schema may refuse it; a tool the
// daemon lacks may be forwarded to the hosted-site service; a catalogue
// tool's call takes one of the connection's in-flight permits and, for a
// destructive tool, counts against the per-minute limits, as the catalogue
// says, before its handler runs with the call's own CallInfo; and afterwards
// the call is timed (slow-call line) and written to the usage log, on the
// handler's own blocking thread when the router offers it, and always
// before the answer leaves. The outcome is never changed by these steps.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "mcp/call_info.h"
#include "mcp/request_context.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/tool_error.h"

namespace tq::mcp {

// params: the tools/call params ({"name", "arguments"?, "_meta"?}).
boost::asio::awaitable<ToolOutcome> call_tool_wrapped(TavelQuornServer& server, const Json& params,
                                                      const RequestContext& request);

// A call of a tool that only the hosted-site service has.
struct ForwardTarget {
  std::optional<Json> arguments;
};

// Runs one vetted call to its end: the wrapper's refusal unchanged, the
// hosted-site service for a forwarded tool, or the local router with its
// errors normalised. Gives the outcome and the CallInfo as the handler left it.
boost::asio::awaitable<std::pair<ToolOutcome, CallInfo>> route_tool_call(TavelQuornServer& server,
                                                                         const ToolCall& call,
                                                                         std::optional<RpcError> refusal,
                                                                         std::optional<ForwardTarget> forward);

// The client's name and version from initialize, else from the request's
// "io.modelcontextprotocol/clientInfo".
struct ClientNameVersion {
  std::optional<std::string> name;
  std::optional<std::string> version;
};
ClientNameVersion client_info_of_peer(const TavelQuornServer& server, const RequestContext& request);

// The connection's usage log, filled once: opened for recording (in the
// server's store folder, else the open store's) on first need, or nothing
// when logging is off or the log cannot be opened (said once on standard
// error). The call wrapper records through it; the usage tool reads it.
// Blocking.
std::shared_ptr<UsageLog> usage_log_of(TavelQuornServer& server);

}  // namespace tq::mcp
