#include "mcp/live_port.h"

#include "base/text.h"
#include "mcp/tool_error.h"

namespace tq::mcp {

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
  return std::vector<Json>(tools->begin(), tools->end());
}

bool is_listed_version_status(const Json& version) {
  if (!version.is_object()) return false;
  auto status = version.find("status");
  if (status == version.end() || !status->is_string()) return false;
  const std::string& s = status->get_ref<const std::string&>();
  return s == "live" || s == "ready" || s == "superseded" || s == "check_failed";
}

bool live_service_address_allowed(std::string_view address) {
  const size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = base::ascii_lower(address.substr(0, scheme_end));
  std::string_view rest = address.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (unsigned char c : authority) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty()) {
      if (port.front() != ':') return false;
      port.remove_prefix(1);
    }
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  if (host.empty()) return false;
  if (authority.find(':') != std::string_view::npos && port.empty() && host.front() != '[') return false;
  if (!port.empty()) {
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string lowered = base::ascii_lower(host);
  return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "[::1]";
}

std::optional<RpcError> check_live_write_allowed(const CallInfo* info, std::string_view tool) {
  if (!call_is_remote(info)) return std::nullopt;
  const auto scope = current_relay_scope(info);
  if (!scope || !scope->read_only) return std::nullopt;
  return error_with_code("live_read_only",
                         std::string(tool) +
                             " is not available to a read-only connection. next: allow this app to save in "
                             "TavelQuorn's Account window, or use an app on this computer.");
}

}  // namespace tq::mcp
