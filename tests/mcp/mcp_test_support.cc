/*
 * Gives fixed answers to tool calls, chosen by tool name, and counts each call before looking at
 * the name. Tests watch and steer it from other threads through the atomics and the mutex-guarded
 * copy of the arguments.
 */
#include "mcp_test_support.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "catalogue/call_result.h"

namespace tq::mcp::testing {

namespace asio = boost::asio;

asio::awaitable<ToolOutcome> TestRouter::call_tool(TavelQuornServer&, const ToolCall& call) {
  ++calls;
  if (call.name == "remember") {
    {
      std::lock_guard lock(mutex_);
      last_arguments_ = call.arguments;
    }
    call.info->hit_count = 1;
    catalogue::RememberResult result;
    result.key = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    result.partition = "unsorted";
    result.partition_id = std::string(26, '0');
    co_return catalogue::encode_result(result).value();
  }
  if (call.name == "recall") {
    ++holding;
    // The timer runs on the coroutine's own executor and the wait is awaited, so a held call does
    // not block its thread. Once release is set, the loop ends at its next 5 ms check.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release.load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    --holding;
    co_return catalogue::to_call_tool_result(Json{{"status", "ok"}}).value();
  }
  if (call.name == "expand") co_return make_err(rpc_error(kInternalError, "it broke"));
  if (call.name == "list_memories") {
    co_return make_err(rpc_error(kInvalidParams, "failed to deserialize parameters: missing field `x`"));
  }
  co_return catalogue::to_call_tool_result(Json{{"status", "ok"}}).value();
}

}  // namespace tq::mcp::testing
