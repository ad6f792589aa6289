// The full run's steps after the daemon stop, each printing its lines
// (indented by two spaces) to the given stream and going on whatever it
// found: the Claude Desktop entry, the other clients' entries with the
// Claude Code plugin, the installed program folder, the update staging
// folder inside the store, and what the programs made for themselves that
// holds nothing of the person: the tray's web caches and storage, the
// stores' runtime folders and their records, the fallback runtime folder,
// the backup destinations' records, the studio's lock, and an empty sites
// folder; then the farewell. Before them, the data folders to look at and
// the daemons that run from the installed programs.
// Nothing here deletes what it has not first recognised as this system's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"

namespace tq::uninstall {

namespace fs = std::filesystem;

// The folder of the installed programs that the full run removes: the
// `--app-bundle-path` folder, else local_state's installed_program_folder.
std::optional<fs::path> program_folder_to_remove(const std::optional<fs::path>& bundle);

// A process of this user that runs the daemon program of `folder`, with
// the store whose lock it holds open (none when it holds none yet).
struct RunningDaemon {
  pid_t pid = 0;
  std::optional<fs::path> store;
};
std::vector<RunningDaemon> daemons_running_from(const fs::path& folder);

// The data folders in the TAVELQUORN_DIR of the entries the full run
// removes (Claude Desktop's, Cursor's, the other clients' JSON files, the
// Claude Code plugin's and the recorded projects'); absolute ones only.
std::vector<fs::path> stores_named_in_entries(const UninstallOptions& options);

// The data folders the full run looks at, each once and in this order: the
// one it was given (`primary`, first), the one its environment names, the
// default one, the one an AI client's entry without TAVELQUORN_DIR leads
// to, those the entries name, and those of daemons running from the
// installed programs.
std::vector<fs::path> stores_to_look_at(const UninstallOptions& options, const fs::path& primary);

void remove_claude_desktop_step(const std::optional<fs::path>& config_override, std::ostream& out);
void remove_client_entries_step(const std::optional<fs::path>& bundle, std::ostream& out);
// False when the programs stayed because a daemon runs from them.
bool remove_installed_programs_step(const std::optional<fs::path>& bundle, std::ostream& out);
void remove_update_staging_step(const fs::path& store_dir, std::ostream& out);
void remove_leftovers_step(const std::vector<fs::path>& stores, std::ostream& out);

// The closing text: where the person's data stays, those folders that
// exist: each store of `stores` (the one the run was given first), their
// daily backups, the copies of them a re-embed made, and the account
// folder, with how to remove them; that no data was found only when no
// store is there.
std::string farewell(const std::vector<fs::path>& stores);

}  // namespace tq::uninstall
