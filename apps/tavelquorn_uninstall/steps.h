// The full run's steps after the daemon stop, each printing its lines
// (indented by two spaces) to the given stream and going on whatever it
// found: the Claude Desktop entry, the other clients' entries with the
// Claude Code plugin, the installed program folder, the update staging
// folder inside the store, and what the programs made for themselves that
// holds nothing of the person: the tray's web caches and storage, the
// stores' runtime folders and their records, the fallback runtime folder,
// the backup destinations' records, the studio's lock, and an empty sites
// folder; then the farewell. Before them, the data folders to look at and
// the programs that run from the installed ones.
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

// A process of this user's that runs a program of `folder`, its current
// copy or an earlier one that an install has since renamed a new copy over
// (the uninstaller itself left out): the program's name, and the data
// folder it serves, that of the store lock a daemon holds open or of the
// single-instance lock a tray holds (none when it holds neither).
struct RunningProgram {
  pid_t pid = 0;
  std::string program;
  std::optional<fs::path> store;
};
std::vector<RunningProgram> programs_running_from(const fs::path& folder);
// The same, once those found have had a few seconds to end (the model
// workers of a daemon just stopped end after it): those still running.
std::vector<RunningProgram> programs_still_running_from(const fs::path& folder);
// "tavelquorn_daemon (pid 12, serving /d)", joined with commas and "and".
std::string described(const RunningProgram& program);
std::string described(const std::vector<RunningProgram>& programs);
// How the person stops those: each daemon's stop-only command, the tray's
// Quit, and the client or program that started anything else.
std::string stop_advice(const fs::path& folder, const std::vector<RunningProgram>& programs);
// Ends every tray running from `folder` (which would bring a daemon back
// once it is stopped): asked first, then by force; under a heading of its
// own, says so of each, and gives those that still run. Says nothing when
// none runs.
std::vector<RunningProgram> stop_trays_running_from(const fs::path& folder, std::ostream& out);

// The data folders the full run looks at, each once and in this order: the
// one it was given (`primary`, first), the one its environment names, the
// default one, the one an AI client's entry without TAVELQUORN_DIR leads
// to, those the entries the full run removes name (client_config's
// `stores_named_in_entries`), and those the daemons and trays running from
// the installed programs serve, under their current or an earlier copy.
std::vector<fs::path> stores_to_look_at(const UninstallOptions& options, const fs::path& primary);

void remove_claude_desktop_step(const std::optional<fs::path>& config_override, std::ostream& out);
void remove_client_entries_step(const std::optional<fs::path>& bundle, std::ostream& out);
// False when the programs stayed because something runs from them.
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
