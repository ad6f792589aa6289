// The daemon's own cap on what a relayed request may do: the relay's claimed
// scope narrowed by what the person allowed the request's grant (the grant
// files of state/relay_grants.h in the store folder, read on the blocking
// pool), and whether the person disconnected the grant on this computer.
// Local connections are never scoped by it.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mcp/relay_scope.h"
#include "mcp/rpc.h"
#include "mcp/server.h"

namespace tq::mcp {

// The scope a request on this connection is served under. A remote request
// without a grant id keeps only its claim (its calls are refused anyway);
// with one, a grant not allowed to write is read-only.
boost::asio::awaitable<std::optional<RelayScope>> served_relay_scope(TavelQuornServer& server, const Json* meta);

// The grant was disconnected on this computer and not allowed again since:
// it is served nothing, reads included. False for a local connection.
boost::asio::awaitable<bool> relay_grant_shut_out(TavelQuornServer& server, const std::optional<std::string>& grant);

}  // namespace tq::mcp
