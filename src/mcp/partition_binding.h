// Which partition a connection works in: the partition its preamble named,
// bound once at its first tool call (created when a name is unknown), and
// later the one partition_use chose; a relayed call limited to named
// partitions never falls back to the connection's binding. The store is
// reached through the daemon's StorePort.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/object_key.h"
#include "mcp/call_info.h"
#include "mcp/server.h"

namespace tq::mcp {

// Takes the preamble's partition text (so the binding is tried once per
// connection) and binds it; logs "[tavelquorn] bound this connection to
// partition <name>" or the "ignoring TAVELQUORN_PARTITION" line. The call
// goes on either way.
boost::asio::awaitable<void> bind_preamble_partition(TavelQuornServer& server);

// The connection's bound partition, unless the call's relay scope names
// partitions.
std::optional<ObjectKey> bound_partition(const TavelQuornServer& server, const CallInfo* info);

}  // namespace tq::mcp
