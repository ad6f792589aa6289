// The MCP protocol versions this server speaks and how a connection's
// version is chosen. Pure; touches nothing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/rpc.h"

namespace tq::mcp {

// Oldest first. Versions are dates and compare as byte strings.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// The first version without an initialize handshake.
inline constexpr std::string_view kStatelessProtocolVersion = "2026-07-28";
// The newest version that still has one: what initialize falls back to.
inline constexpr std::string_view kNewestHandshakeVersion = "2025-11-25";

inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";

bool is_known_protocol_version(std::string_view version);
// True when `version` is the stateless version or a later date.
bool is_stateless_or_later(std::string_view version);

// The version answered to an initialize that asked for `requested`: the
// requested one when it is a known handshake version, else the newest
// handshake version.
std::string negotiate_protocol_version(const std::optional<std::string>& requested);

// ["2024-11-05", ...] in the order above.
Json supported_versions_json();

}  // namespace tq::mcp
