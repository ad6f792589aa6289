// The daemon's tool router: every vetted call of a catalogue tool goes to
// its handler in the HandlerTable, run on the daemon's blocking pool (never
// on a runtime thread, since handlers wait for the store and the models)
// with a CallContext over the connection, the call's record and the
// daemon's services. The coroutine of the call waits for it off its strand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "handlers/call_context.h"
#include "handlers/tool_table.h"
#include "mcp/tool_router.h"

namespace tq::handlers {

class Router : public mcp::ToolRouter {
 public:
  Router(HandlerTable handlers, HandlerServices services);

  boost::asio::awaitable<mcp::ToolOutcome> call_tool(mcp::TavelQuornServer& server,
                                                     const mcp::ToolCall& call) override;

 private:
  const HandlerTable handlers_;
  const HandlerServices services_;
};

}  // namespace tq::handlers
