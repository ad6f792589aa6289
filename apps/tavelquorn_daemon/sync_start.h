// Where the daemon meets its sync thread: the thread started once, after
// the store is shared, over the account folder with the daemon's log line;
// and the two faces the MCP layer and the administration methods see of its
// control (status and wake; queued requests and the local-only setting).
// The thread is stopped and joined, within a bound, by the shutdown.
#pragma once

#include <memory>
#include <string>

#include "admin/admin_ports.h"
#include "base/result.h"
#include "mcp/admin_port.h"
#include "sync_client/sync_thread.h"

namespace tq::daemon_app {

struct DaemonState;

// Starts the sync thread (or, with TAVELQUORN_SYNC=off, only its control).
Result<std::unique_ptr<sync_client::SyncThread>, std::string> start_sync_thread(const DaemonState& state);

std::shared_ptr<mcp::SyncControl> mcp_sync_control(std::shared_ptr<sync_client::SyncControl> control);
std::shared_ptr<admin::SyncRequests> admin_sync_requests(std::shared_ptr<sync_client::SyncControl> control);

}  // namespace tq::daemon_app
