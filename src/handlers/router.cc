/*
 * Hands the whole handler run to run_blocking as one job, so the context, the handler and the
 * call's after_handler hook share one worker.
 */
#include "handlers/router.h"

#include "mcp/blocking.h"

namespace tq::handlers {

Router::Router(HandlerTable handlers, HandlerServices services)
    : handlers_(std::move(handlers)), services_(std::move(services)) {}

boost::asio::awaitable<mcp::ToolOutcome> Router::call_tool(mcp::TavelQuornServer& server, const mcp::ToolCall& call) {
  // Capturing by reference holds because this coroutine's frame stays suspended at the co_await
  // until the job has finished.
  auto run = [this, &server, &call]() -> mcp::ToolOutcome {
    CallContext context(server, *call.info, services_);
    mcp::ToolOutcome outcome = route(handlers_, call.tool->id, call.arguments, context);
    if (call.after_handler) call.after_handler(outcome);
    return outcome;
  };
  co_return co_await mcp::run_blocking(server.blocking_pool, run);
}

}  // namespace tq::handlers
