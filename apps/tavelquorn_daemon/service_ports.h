// The daemon's undo list (recent_forgets.json) as the MCP server's
// destructive-call guards check it and as the destructive tools hold it.
// Each only translates between the modules' records; the file, its lock
// and its errors stay the daemon module's.
#pragma once

#include <filesystem>
#include <memory>

#include "admin/admin_ports.h"
#include "local_state/recent_forgets.h"
#include "handlers/undo_list.h"
#include "mcp/undo_port.h"

namespace tq::daemon_app {

std::shared_ptr<mcp::UndoList> undo_list_port(std::shared_ptr<daemon::SharedRecentForgets> list);

// The same list as forget and partition_archive hold it across one
// destructive operation.
std::shared_ptr<handlers::SharedUndoList> shared_undo_list_port(std::shared_ptr<daemon::SharedRecentForgets> list);

// The same list as the administration methods list it and undo from it.
std::shared_ptr<admin::RecentForgetsPort> admin_recent_forgets_port(std::shared_ptr<daemon::SharedRecentForgets> list);

// The store folder's connector registry as the connector forget drops an
// entry from it.
std::shared_ptr<admin::ConnectorRegistryPort> admin_connector_registry_port(std::filesystem::path store_dir);

}  // namespace tq::daemon_app
