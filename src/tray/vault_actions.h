// The menu's actions on connected folders: adding a vault (with its
// partition and template folders to skip) or a typed source, pausing,
// stopping and removing one, and the one-time first-run offer. Every change
// goes through the connector registry's locked updates, so the daemon and
// other programs never see a half-written registry and never lose a change
// made between a dialog and the write. Dialogs and their answers run on the
// loop's thread; only a removal's forget program runs on a thread of its
// own. The actions that ask end through their `ActionDone`. Touches
// connectors.json, last_vault_partition and first_run_folder_prompt_shown,
// and runs `tavelquorn_folders` beside the tray.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local_state/connector_registry.h"
#include "tray/tray_context.h"
#include "tray/tray_event.h"

namespace tq::tray {

void add_vault(const TrayContext& context, ActionDone done);
void add_source(const TrayContext& context, const std::string& slug, ActionDone done);
bool set_vault_paused(const TrayContext& context, const std::string& connector_id);
void stop_syncing_vault(const TrayContext& context, const std::string& connector_id, ActionDone done);
// `started` is told whether the forget run was started.
void remove_vault(const TrayContext& context, const std::string& connector_id, const SenderHandle& sender,
                  ActionDone started);
void prompt_first_vault(const TrayContext& context, ActionDone done);

// The forget program's run: VaultForgetDone when it has ended.
void run_forget_tool(const fs::path& program, const std::string& connector_id, const fs::path& store,
                     const std::optional<fs::path>& model_path, const SenderHandle& sender);

// The refusal text for a path that names no folder (missing, or a file).
std::optional<std::string> check_vault_exists(const fs::path& folder);
std::optional<std::string> check_vault_folder(const fs::path& folder, const fs::path& data_dir);
std::optional<std::string> check_registry_overlap(const daemon::ConnectorList& registry, const fs::path& folder);
std::string vault_connector_id(const daemon::ConnectorList& registry, const fs::path& folder);
std::vector<std::string> find_template_folders(const fs::path& vault);

// The tray's two small files in the data folder.
void record_first_run_prompt(const fs::path& data_dir, uint64_t now_unix_ms);
void record_vault_partition(const fs::path& data_dir, const std::string& partition);
bool first_run_prompt_due(const fs::path& data_dir);

}  // namespace tq::tray
