/*
 * Lets the MCP server and the tool handlers call the hosted-site service through one LiveTools
 * object, and translates settings and errors between the client's types and the port's. The
 * handlers reach its blocking client through with_live_context, while tools_list serves the cached
 * list when fresh and otherwise waits a limited time for a fetch running elsewhere. A fetch that
 * gives no tools falls back on the last list cached for the same settings.
 */
#include "handlers/live/live_service.h"

#include <exception>
#include <thread>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "handlers/live/published_files.h"

namespace tq::handlers {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using mcp::Json;

// Every upload of the daemon's client is judged by the one rule of what is
// never sent, whatever road it takes.
live::LiveClientOptions with_outgoing_check(live::LiveClientOptions options) {
  options.outgoing_check = [](std::string_view name, std::string_view bytes) -> std::optional<std::string> {
    if (auto why = private_file_reason({name, bytes})) return std::string(*why);
    return std::nullopt;
  };
  return options;
}

live::LiveClientOptions with_time_limit(live::LiveClientOptions options, std::chrono::milliseconds limit) {
  // Only ever shortens the limit: 30 s with a wait of 5 s gives 5 s, while 2 s stays 2 s.
  options.api_time_limit = std::min(options.api_time_limit, limit);
  return options;
}

Json tools_list_request() {
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = 1;
  body["method"] = "tools/list";
  return body;
}

// The service's tool list, or none when it did not answer with one within
// `wait`. The request runs on the pool (or a thread of its own) and is not
// stopped when the wait ends: it runs into its own time limit and its
// answer is dropped.
asio::awaitable<std::optional<Json>> fetch_within(std::shared_ptr<const live::LiveClient> client,
                                                  live::LiveConfig settings, std::chrono::milliseconds wait,
                                                  const std::shared_ptr<asio::thread_pool>& pool) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Json>)>;
  const auto executor = co_await asio::this_coro::executor;
  // Room for one answer, so try_send can leave it without a receiver waiting. Shared with the
  // work, which may outlive this coroutine after a timeout.
  auto channel = std::make_shared<Channel>(executor, 1);
  auto work = [channel, client = std::move(client), settings = std::move(settings)] {
    std::optional<Json> reply;
    // A std::exception is caught here, since one that escaped a detached thread would end the
    // process; the empty reply is then sent, so the wait ends at once.
    try {
      auto answer = client->call(settings, "POST", "/mcp", tools_list_request());
      if (answer.ok()) reply = std::move(answer).value();
    } catch (const std::exception&) {
      // A list that could not be fetched is no list.
    }
    channel->try_send(boost::system::error_code{}, std::move(reply));
  };
  if (pool) {
    asio::post(*pool, std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(executor, wait);
  // as_tuple turns failures into ordinary results, so whichever finishes first wins and the other
  // is cancelled. Index 0 is the channel, index 1 the timer.
  auto first = co_await (channel->async_receive(kTuple) || timer.async_wait(kTuple));
  if (first.index() != 0) co_return std::nullopt;
  auto& [error, reply] = std::get<0>(first);
  if (error) co_return std::nullopt;
  co_return std::move(reply);
}

}  // namespace

live::LiveConfig live_config_of(const mcp::LiveSettings& settings) {
  return live::LiveConfig{settings.base_address, settings.token, settings.use_account};
}

mcp::LiveSettings live_settings_of(const live::LiveConfig& config) {
  return mcp::LiveSettings{config.base_url, config.token, config.use_account};
}

// Names differ between the two sides: kTooLarge becomes kUploadTooLarge and kApi becomes kService.
// Code and text are copied whatever the kind.
mcp::LiveError live_port_error(const live::LiveError& error) {
  mcp::LiveError out;
  switch (error.kind) {
    case live::LiveError::Kind::kFolder: out.kind = mcp::LiveError::Kind::kFolder; break;
    case live::LiveError::Kind::kTooLarge: out.kind = mcp::LiveError::Kind::kUploadTooLarge; break;
    case live::LiveError::Kind::kApi: out.kind = mcp::LiveError::Kind::kService; break;
    case live::LiveError::Kind::kUnreachable: out.kind = mcp::LiveError::Kind::kUnreachable; break;
    case live::LiveError::Kind::kUnavailable: out.kind = mcp::LiveError::Kind::kUnavailable; break;
  }
  out.code = error.error_code();
  out.text = error.text();
  return out;
}

mcp::RpcError live_tool_error(const live::LiveError& error) {
  return mcp::live_error_to_mcp_error(live_port_error(error));
}

// Turns a thrown std::exception into a returned error too, so a handler has one way of failing to
// deal with.
mcp::RpcResult<Json> with_live_context(const LiveTools& live, const live::LiveConfig& settings,
                                       std::string_view method, std::string_view path,
                                       const std::optional<Json>& body) {
  try {
    auto answer = live.client().call(settings, method, path, body);
    if (!answer.ok()) return make_err(live_tool_error(answer.error()));
    return std::move(answer).value();
  } catch (const std::exception& e) {
    return make_err(mcp::rpc_error(mcp::kInternalError, std::string("TavelQuorn Live call failed: ") + e.what()));
  }
}

// options_ is declared first and so is set before the two clients, which are built from it rather
// than from the moved-from parameter. Only client_ gets the outgoing check; list_client_ is used
// for nothing but the tools/list request.
LiveTools::LiveTools(LiveToolsOptions options)
    : options_(std::move(options)),
      client_(with_outgoing_check(options_.client)),
      list_client_(std::make_shared<const live::LiveClient>(with_time_limit(options_.client, options_.tool_list_wait))),
      cache_(std::make_shared<LiveToolListCache>()) {}

std::optional<live::LiveConfig> LiveTools::settings() const { return live::LiveConfig::load(options_.account_folder); }

std::optional<mcp::LiveSettings> LiveTools::load_settings() {
  auto config = settings();
  if (!config) return std::nullopt;
  return live_settings_of(*config);
}

asio::awaitable<std::vector<Json>> LiveTools::tools_list(const mcp::LiveSettings& port_settings) {
  const live::LiveConfig settings = live_config_of(port_settings);
  if (auto fresh = cache_->fresh(settings, options_.clock())) co_return std::move(*fresh);
  std::optional<Json> reply = co_await fetch_within(list_client_, settings, options_.tool_list_wait,
                                                    options_.blocking_pool);
  std::vector<Json> tools;
  if (reply) tools = read_live_tool_descriptors(*reply);
  // An empty list is never stored, so a failed or unreadable answer can't push out the last good
  // one. The clock is read again after the fetch, so the time it took does not count towards the
  // list's age.
  if (!tools.empty()) {
    cache_->store(settings, options_.clock(), tools);
    co_return tools;
  }
  co_return cache_->last(settings).value_or(std::vector<Json>{});
}

// Blocks the calling thread until the client answers, and returns the port's error type, where
// with_live_context makes a tool error.
Result<Json, mcp::LiveError> LiveTools::signed_request(const mcp::LiveSettings& settings, std::string_view method,
                                                       std::string_view path, const Json& body) {
  auto answer = client_.call(live_config_of(settings), method, path, body);
  if (!answer.ok()) return make_err(live_port_error(answer.error()));
  return std::move(answer).value();
}

}  // namespace tq::handlers
