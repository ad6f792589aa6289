// The daemon's side of TavelQuorn Live, the hosted-site service: one object
// that both the MCP server (through its LiveService port: settings, the
// service's own tool list, forwarded calls) and the hosted-site, storage
// and launch handlers use. It owns the Live client, the account folder the
// settings and sign-ins are read from, and the process's cache of the
// service's tool list (keyed by the settings it was fetched with, so that
// a change of endpoint or token never serves another service's tools).
// Every request blocks: the handlers call it on the blocking pool they run
// on, the tool list is fetched on the blocking pool it is given.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "handlers/live/live_tool_list.h"
#include "live/live_client.h"
#include "live/live_error.h"
#include "live/live_settings.h"
#include "mcp/live_port.h"
#include "mcp/rpc.h"

namespace tq::handlers {

struct LiveToolsOptions {
  // Where live.json and account.json are read, and sign-ins come from.
  std::filesystem::path account_folder;
  live::LiveClientOptions client;
  // How long a tools/list answer waits for the service's own list.
  std::chrono::milliseconds tool_list_wait{5000};
  // Where the tool list is fetched; none: on a thread of its own.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  std::function<std::chrono::steady_clock::time_point()> clock = &std::chrono::steady_clock::now;
};

class LiveTools : public mcp::LiveService {
 public:
  explicit LiveTools(LiveToolsOptions options);

  // --- for the handlers
  // The settings now (environment, live.json, signed-in account); none
  // when Live is off.
  std::optional<live::LiveConfig> settings() const;
  const live::LiveClient& client() const { return client_; }
  const std::filesystem::path& account_folder() const { return options_.account_folder; }

  // --- the MCP server's port
  std::optional<mcp::LiveSettings> load_settings() override;
  // The cached list when it is younger than 300 s and was fetched with
  // these settings; else a fetch waited on for at most tool_list_wait; when
  // that gives nothing, the last list fetched with these settings (or
  // none). Never fails.
  boost::asio::awaitable<std::vector<mcp::Json>> tools_list(const mcp::LiveSettings& settings) override;
  Result<mcp::Json, mcp::LiveError> signed_request(const mcp::LiveSettings& settings, std::string_view method,
                                                   std::string_view path, const mcp::Json& body) override;

 private:
  LiveToolsOptions options_;
  live::LiveClient client_;
  // The same client with the tool list's wait as its time limit, so that a
  // fetch nobody waits for any more ends soon after.
  std::shared_ptr<const live::LiveClient> list_client_;
  std::shared_ptr<LiveToolListCache> cache_;
};

live::LiveConfig live_config_of(const mcp::LiveSettings& settings);
mcp::LiveSettings live_settings_of(const live::LiveConfig& config);

// The failure as the MCP server's port carries it, and as a tool error:
// -32602 with error_code "live_folder", "live_upload_too_large" or the
// refusal's own code; -32603 with "live_unreachable" or "live_unavailable".
mcp::LiveError live_port_error(const live::LiveError& error);
mcp::RpcError live_tool_error(const live::LiveError& error);

// One request of a hosted-site or storage tool: signs in and sends it,
// answering the service's JSON or the tool error its failure makes. A
// failure of the request's own machinery is -32603 "TavelQuorn Live call
// failed: <text>". Blocking.
mcp::RpcResult<mcp::Json> with_live_context(const LiveTools& live, const live::LiveConfig& settings,
                                            std::string_view method, std::string_view path,
                                            const std::optional<mcp::Json>& body);

}  // namespace tq::handlers
