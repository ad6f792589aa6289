// The daemon's own services as the MCP server's ports take them: the usage
// log (usage.sqlite3 in the store folder) as the call wrapper's usage log,
// and the undo list (recent_forgets.json) as the destructive-call guards'
// undo list and as the destructive tools hold it. Each only translates
// between the two modules' records; the files, their locks and their
// errors stay their owners'.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "daemon/recent_forgets.h"
#include "handlers/undo_list.h"
#include "mcp/undo_port.h"
#include "mcp/usage_port.h"

namespace tq::daemon_app {

// Opens (creating or migrating when needed) the usage log of a store folder.
Result<std::shared_ptr<mcp::UsageLog>, std::string> open_usage_log_port(const std::filesystem::path& store_folder);

std::shared_ptr<mcp::UndoList> undo_list_port(std::shared_ptr<daemon::SharedRecentForgets> list);

// The same list as forget and partition_archive hold it across one
// destructive operation.
std::shared_ptr<handlers::SharedUndoList> shared_undo_list_port(std::shared_ptr<daemon::SharedRecentForgets> list);

}  // namespace tq::daemon_app
