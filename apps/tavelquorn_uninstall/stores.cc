/*
 * Gathers the data folders an uninstall has to look at and settles which program folder it works
 * on. Candidates pass one by one through a shared duplicate check, so their order decides both the
 * result's order and which spelling of a folder is kept. The stores of running programs come last,
 * found through the program folder.
 */
#include "client_config/entry_stores.h"
#include "local_state/well_known_paths.h"
#include "steps.h"

namespace tq::uninstall {
namespace {

// Compares resolved paths but keeps the path as it was given, so a link and its target make one
// entry, under whichever came first.
void add_once(std::vector<fs::path>& stores, const fs::path& store) {
  if (store.empty()) return;
  const fs::path key = daemon::real_path(store);
  for (const fs::path& known : stores) {
    if (daemon::real_path(known) == key) return;
  }
  stores.push_back(store);
}

}  // namespace

std::optional<fs::path> program_folder_to_remove(const std::optional<fs::path>& bundle) {
  if (bundle) return bundle;
  return daemon::installed_program_folder();
}

std::vector<fs::path> stores_to_look_at(const UninstallOptions& options, const fs::path& primary) {
  // The one given comes first whatever it is, since every step names it.
  std::vector<fs::path> stores = {primary};
  add_once(stores, daemon::shell_data_dir());
  if (auto fallback = daemon::shell_default_data_dir()) add_once(stores, *fallback);
  add_once(stores, daemon::client_data_dir());
  for (const fs::path& named : client_config::stores_named_in_entries(
           {.claude_desktop_config = options.claude_desktop_config_path, .program_folder = options.app_bundle_path}))
    add_once(stores, named);
  if (auto folder = program_folder_to_remove(options.app_bundle_path)) {
    for (const RunningProgram& running : programs_running_from(*folder)) {
      if (running.store) add_once(stores, *running.store);
    }
  }
  return stores;
}

}  // namespace tq::uninstall
