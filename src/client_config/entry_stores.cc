/*
 * Gathers the data folders named by this system's entries across a user's client configurations
 * and recorded projects. Candidate files are listed first, then filtered by the program their
 * entry runs, and only then read for the store, so a file's place in the list decides the place of
 * its store in the result. Nothing is kept between calls.
 */
#include "client_config/entry_stores.h"

#include <string>

#include "client_config/client_paths.h"
#include "client_config/entry_removal.h"
#include "client_config/extra_clients.h"
#include "local_state/project_entries.h"

namespace tq::client_config {

std::vector<fs::path> claude_desktop_configs(const std::optional<fs::path>& given) {
  if (given) return {*given};
  return claude_desktop_config_candidates(ClientEnv::from_process());
}

bool entry_runs_inside(const fs::path& config, const std::optional<fs::path>& folder) {
  if (!folder) return true;
  const std::optional<std::string> command = entry_command_in_file(config);
  // With a folder set, a file without a readable command doesn't count.
  return command && command_lies_inside(*command, *folder);
}

std::vector<fs::path> stores_named_in_entries(const EntryFiles& which) {
  std::vector<fs::path> configs = claude_desktop_configs(which.claude_desktop_config);
  std::vector<fs::path> restricted;
  // The program's path matters only for writing; the locations come from
  // the environment alone.
  if (const std::optional<ClientPaths> paths = ClientPaths::discover(fs::path(), ClientEnv::from_process())) {
    restricted.push_back(paths->cursor_mcp_json());
    const ExtraClientContext context = extra_client_context(*paths);
    for (const ClientId client : kExtraClientOrder)
      for (const fs::path& config : extra_client_config_files(client, context)) restricted.push_back(config);
    restricted.push_back(paths->skill_dir() / ".mcp.json");
  }
  // Recorded projects are looked through even when no client paths were discovered.
  for (const fs::path& project : daemon::recorded_project_entries()) restricted.push_back(project);
  for (const fs::path& config : restricted)
    if (entry_runs_inside(config, which.program_folder)) configs.push_back(config);

  std::vector<fs::path> stores;
  for (const fs::path& config : configs) {
    const std::optional<std::string> named = entry_store_in_file(config);
    // Equal stores are kept: files naming /a, data and /a give /a twice.
    if (named && fs::path(*named).is_absolute()) stores.emplace_back(*named);
  }
  return stores;
}

}  // namespace tq::client_config
