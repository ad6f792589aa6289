/*
 * Translates between the hosted-site service and MCP clients. Its failures and missing settings
 * become RPC errors with a machine-readable error_code, and its JSON replies are read with a type
 * check at each level, so an unexpected shape gives an empty or false answer instead of an
 * exception. The functions hold no state and can be called in any order.
 */
#include "mcp/live_port.h"

#include "mcp/tool_error.h"

namespace tq::mcp {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Kind; without its own case it would go out as kInvalidParams with an empty error_code.
RpcError live_error_to_mcp_error(const LiveError& e) {
  std::string code;
  int rpc_code = kInvalidParams;
  switch (e.kind) {
    case LiveError::Kind::kFolder: code = "live_folder"; break;
    case LiveError::Kind::kUploadTooLarge: code = "live_upload_too_large"; break;
    case LiveError::Kind::kService: code = e.code; break;
    case LiveError::Kind::kUnreachable:
      code = "live_unreachable";
      rpc_code = kInternalError;
      break;
    case LiveError::Kind::kUnavailable:
      code = "live_unavailable";
      rpc_code = kInternalError;
      break;
  }
  return rpc_error(rpc_code, e.text, Json{{"error_code", code}});
}

RpcResult<LiveSettings> require_live_enabled(LiveService* service) {
  // A null service is treated just like one that has no settings.
  std::optional<LiveSettings> settings = service ? service->load_settings() : std::nullopt;
  if (!settings) {
    return make_err(rpc_error(kInvalidRequest, "TavelQuorn Live is not turned on. next: turn on Live in TavelQuorn and sign in.",
                              Json{{"error_code", "live_not_enabled"}}));
  }
  return *settings;
}

std::vector<Json> live_tools_from_reply(const Json& reply) {
  if (!reply.is_object()) return {};
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return {};
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return {};
  // The descriptors are copied as they stand; callers must not assume that each is an object.
  return std::vector<Json>(tools->begin(), tools->end());
}

bool is_listed_version_status(const Json& version) {
  if (!version.is_object()) return false;
  auto status = version.find("status");
  if (status == version.end() || !status->is_string()) return false;
  const std::string& s = status->get_ref<const std::string&>();
  // The match is exact and case-sensitive: "Live" or a missing status hides the version.
  return s == "live" || s == "ready" || s == "superseded" || s == "check_failed";
}

std::optional<RpcError> check_live_write_allowed(const CallInfo* info, std::string_view tool) {
  // Local calls leave here, before any relay scope is looked up.
  if (!call_is_remote(info)) return std::nullopt;
  const auto scope = current_relay_scope(info);
  if (!scope || !scope->read_only) return std::nullopt;
  return error_with_code("live_read_only",
                         std::string(tool) +
                             " is not available to a read-only connection. next: allow this app to save in "
                             "TavelQuorn's Account window, or use an app on this computer.");
}

}  // namespace tq::mcp
