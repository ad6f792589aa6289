// The hosted-site service ("TavelQuorn Live") as the MCP server uses it:
// its settings, its list of tools (cached by the daemon) and one signed
// request to its MCP endpoint. The daemon supplies the service; which
// addresses it may reach is decided by the Live client (src/live), never
// here. This module owns how its failures reach MCP clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "mcp/call_info.h"
#include "mcp/rpc.h"

namespace tq::mcp {

struct LiveSettings {
  std::string base_address;
  std::string token;
  bool use_account = false;
};

// A failed hosted-site call, with the display text its owner wrote.
struct LiveError {
  enum class Kind { kFolder, kUploadTooLarge, kService, kUnreachable, kUnavailable };
  Kind kind = Kind::kUnreachable;
  // The service's own error code (service kind only).
  std::string code;
  std::string text;
};

class LiveService {
 public:
  virtual ~LiveService() = default;
  // The settings, read afresh; none when the service is not set up.
  virtual std::optional<LiveSettings> load_settings() = 0;
  // The service's tool descriptors: a cached list younger than 300 s, else
  // a fetch bounded to 5 s, else the last list (or none). Never fails.
  virtual boost::asio::awaitable<std::vector<Json>> tools_list(const LiveSettings& settings) = 0;
  // One signed request; blocking (run it on a blocking worker).
  virtual Result<Json, LiveError> signed_request(const LiveSettings& settings, std::string_view method,
                                                 std::string_view path, const Json& body) = 0;
};

// message: the error's text; data {"error_code": ...}; -32602 for folder,
// size and service refusals, -32603 for unreachable and unavailable.
RpcError live_error_to_mcp_error(const LiveError& error);
// A hosted-site tool on a relayed call whose scope is read-only: -32600
// live_read_only; nothing for other calls.
std::optional<RpcError> check_live_write_allowed(const CallInfo* info, std::string_view tool);
// The settings, or -32600 live_not_enabled.
RpcResult<LiveSettings> require_live_enabled(LiveService* service);
// result.tools of a tools/list answer when it is an array, else nothing.
std::vector<Json> live_tools_from_reply(const Json& reply);
// A site version the rollback list shows: status "live", "ready",
// "superseded" or "check_failed".
bool is_listed_version_status(const Json& version);

}  // namespace tq::mcp
