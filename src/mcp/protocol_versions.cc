/*
 * Looks up, orders and negotiates protocol versions against the fixed list in the header.
 */
#include "mcp/protocol_versions.h"

#include <algorithm>

namespace tq::mcp {

bool is_known_protocol_version(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

// Unlisted text is compared as well: "draft" sorts after the digits and counts as later.
bool is_stateless_or_later(std::string_view version) { return version >= kStatelessProtocolVersion; }

std::string negotiate_protocol_version(const std::optional<std::string>& requested) {
  // "2026-07-28" is known but has no handshake, so asking for it yields "2025-11-25".
  if (requested && is_known_protocol_version(*requested) && !is_stateless_or_later(*requested)) {
    return *requested;
  }
  return std::string(kNewestHandshakeVersion);
}

Json supported_versions_json() {
  Json out = Json::array();
  for (std::string_view v : kProtocolVersions) out.push_back(std::string(v));
  return out;
}

}  // namespace tq::mcp
