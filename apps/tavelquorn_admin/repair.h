// `repair`: works from the one-shot `.bak-original` backups that the
// configuration writer keeps of Claude Desktop's and Cursor's files: lists
// them, shows what changed since (secrets masked on both sides), and puts a
// backup back, by default with this system's entry added again. Uses no
// store and never contacts the daemon; the backups are only read.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "client_config/client_id.h"

namespace tq::admin {

namespace fs = std::filesystem;

struct RepairableConfig {
  client_config::ClientId client;
  fs::path config_path;
  fs::path backup_path;
};

Status<std::string> repair_list(bool json);
Status<std::string> repair_diff(const std::string& client);
Status<std::string> repair_restore(const std::string& client, bool full);

}  // namespace tq::admin
