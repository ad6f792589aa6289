// The daemon's store, backup, connector and sync administration methods
// (`tavelquorn/<verb>`), served to the MCP dispatcher as its AdminMethods.
// The dispatcher has already decided who may call what; each method here
// runs whole on the daemon's blocking pool, takes the store itself (the
// lock alone as holder admin, backup or a named label, or the writer gate
// and shared access) and answers one JSON object or a JSON-RPC error.
// The daemon wires it with install_admin_methods.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "admin/admin_ports.h"
#include "engine/shared_store.h"
#include "ingest/watch_bookkeeping.h"
#include "mcp/admin_port.h"
#include "mcp/server.h"

namespace tq::admin {

// What the methods reach besides the connection's server. Any may be
// absent; a method that needs one that is missing says so.
struct AdminServices {
  std::shared_ptr<engine::SharedStore> store;
  std::shared_ptr<RecentForgetsPort> recent_forgets;
  std::shared_ptr<ConnectorRegistryPort> connectors;
  // The watcher's generations: a forgotten connector is looked at again.
  std::shared_ptr<ingest::ConnectorGenerations> generations;
  // The compaction scheduler's purge-selection stamp: (store folder, start
  // time, eligible, succeeded); writes only when both flags are true.
  std::function<void(const std::filesystem::path&, uint64_t, bool, bool)> record_purge_selection;
  // The sync thread's queue; absent when the daemon runs no sync thread.
  std::shared_ptr<SyncRequests> sync;
};

std::shared_ptr<mcp::AdminMethods> make_admin_methods(AdminServices services);

// Sets `daemon.admin_methods`, so every later connection serves them.
void install_admin_methods(mcp::DaemonServices& daemon, AdminServices services);

}  // namespace tq::admin
