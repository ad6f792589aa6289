// The full run's steps after the daemon stop, each printing its lines
// (indented by two spaces) to the given stream and going on whatever it
// found: the Claude Desktop entry, the other clients' entries with the
// Claude Code plugin, the installed program folder, the update staging
// folder inside the store, and what the programs made for themselves that
// holds nothing of the person: the tray's web caches and storage, the
// store's runtime folder and its record, the fallback runtime folder, the
// backup destinations' records, the studio's lock, and an empty sites
// folder; then the farewell.
// Nothing here deletes what it has not first recognised as this system's.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace tq::uninstall {

namespace fs = std::filesystem;

void remove_claude_desktop_step(const std::optional<fs::path>& config_override, std::ostream& out);
void remove_client_entries_step(const std::optional<fs::path>& bundle, std::ostream& out);
void remove_installed_programs_step(const std::optional<fs::path>& bundle, std::ostream& out);
void remove_update_staging_step(const fs::path& store_dir, std::ostream& out);
void remove_leftovers_step(const fs::path& store_dir, std::ostream& out);

// The closing text: where the person's data stays, those folders that
// exist: the store, its daily backups, the copies of it a re-embed made,
// and the account folder, with how to remove the copies.
std::string farewell(const fs::path& store);

}  // namespace tq::uninstall
