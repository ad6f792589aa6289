/*
 * Turns a callback-style tool call into a coroutine result. call_tool builds the call's routing
 * table, puts the coroutine's handler into a shared PendingAnswer and gives the table a completion
 * that finishes it. The answer is posted to the coroutine's executor and then converted to the
 * server's form. The descriptor list is filled in the constructor and only read afterwards.
 */
#include "mcp/catalogue_router.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/catalogue.h"

namespace tq::mcp {
namespace {

namespace asio = boost::asio;

ToolOutcome to_server_outcome(tools::ToolOutcome outcome) {
  if (!outcome.ok()) return make_err(rpc_error_of(std::move(outcome).error()));
  return outcome.value().to_json();
}

// The one answer of a routed call, handed from whichever thread the handler
// finishes on to the coroutine's own executor. The first answer wins; when
// every copy of the completion is gone without an answer, the call ends
// with an internal error instead of waiting for ever.
template <typename Handler>
class PendingAnswer {
 public:
  explicit PendingAnswer(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  ~PendingAnswer() {
    finish(make_err(tools::ToolCallError{tools::kInternalErrorCode,
                                         "the tool ended without an answer; next: try again, and report it if it "
                                         "keeps happening",
                                         std::nullopt}));
  }

  void finish(tools::ToolOutcome outcome) {
    // The exchange lets one caller through even when two threads race, so handler_ is moved out
    // once, and the destructor's fallback does nothing after a real answer.
    if (answered_.exchange(true)) return;
    auto executor = work_.get_executor();
    // Posting instead of calling the handler keeps the coroutine from resuming inside the tool's
    // own call stack.
    asio::post(executor, asio::append(std::move(handler_), std::move(outcome)));
    work_.reset();
  }

 private:
  std::atomic<bool> answered_{false};
  // Must stay declared before work_, whose initialiser asks this member for its executor.
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace

RpcError rpc_error_of(tools::ToolCallError error) {
  RpcError out;
  out.code = error.code;
  out.message = std::move(error.message);
  out.data = std::move(error.data);
  return out;
}

CatalogueRouter::CatalogueRouter(ToolHandlerFactory handlers) : handlers_(std::move(handlers)) {
  const Json listed = tools::tools_list_json();
  descriptors_.assign(listed.begin(), listed.end());
}

const Json* CatalogueRouter::find_tool(std::string_view name) const {
  // The binary search relies on the list being in name order, which the constructor takes over as
  // it comes. The pointer returned is valid for as long as the router lives.
  auto it = std::lower_bound(descriptors_.begin(), descriptors_.end(), name, [](const Json& tool, std::string_view key) {
    return tool["name"].get_ref<const std::string&>() < key;
  });
  if (it == descriptors_.end() || (*it)["name"].get_ref<const std::string&>() != name) return nullptr;
  return &*it;
}

asio::awaitable<ToolOutcome> CatalogueRouter::call_tool(TavelQuornServer& server, const ToolCall& call) {
  // Kept in the coroutine's frame, so the table is still there while an answer is awaited from
  // another thread.
  const tools::ToolTable table(handlers_ ? handlers_(server, call) : tools::ToolHandlers{});
  auto initiate = [&table, &call](auto handler) {
    using Pending = PendingAnswer<decltype(handler)>;
    auto pending = std::make_shared<Pending>(std::move(handler));
    tools::ToolCompletion done = [pending](tools::ToolOutcome outcome) { pending->finish(std::move(outcome)); };
    try {
      table.call(call.name, call.arguments, std::move(done));
    } catch (const std::exception& e) {
      // `done` may already be moved from, so the error goes through `pending`. If the tool
      // answered before it threw, that first answer stands.
      pending->finish(make_err(
          tools::ToolCallError{tools::kInternalErrorCode, "the tool failed: " + std::string(e.what()), std::nullopt}));
    }
  };
  tools::ToolOutcome outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(tools::ToolOutcome)>(initiate,
                                                                                           asio::use_awaitable);
  co_return to_server_outcome(std::move(outcome));
}

}  // namespace tq::mcp
