// tavelquorn_uninstall: takes TavelQuorn off this user's computer without
// touching the memories. The full run stops the daemon (and, when it cannot,
// removes nothing and exits 1), removes this
// system's entries from AI clients' configuration files, removes the
// programs `scripts/install` put in place and the store's update staging
// folder, and says where the data, its daily backups and the copies of it a
// re-embed made remain, and how to remove the copies.
// `--stop-daemon-only` does the first step alone, for the restarts of the
// tray and the admin tool; it exits 1 when the store is still locked
// afterwards, so a caller never takes a failed stop for a stopped daemon.
// A command line it cannot take gets the usage, the reason and exit code 1,
// before anything has run.
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "base/usage_refusal.h"
#include "command_line.h"
#include "daemon_client/daemon_stop.h"
#include "local_state/well_known_paths.h"
#include "platform/child_process.h"
#include "steps.h"

namespace {

namespace fs = std::filesystem;
using tq::uninstall::UninstallOptions;

bool stop_daemon(const fs::path& store) {
  std::cout << "Stopping the TavelQuorn daemon (if running)...\n";
  std::cout.flush();
  return tq::daemon_client::stop_resident_daemon(store, tq::daemon_client::StopOptions{}, std::cout);
}

int full_run(const UninstallOptions& options, const fs::path& store) {
  // Programs and entries taken away from under a daemon that still runs
  // would leave it serving what the person believes is gone; and with the
  // uninstaller itself removed there would be nothing to try again with.
  if (!stop_daemon(store)) {
    std::cout << "\nNot uninstalled: the daemon for " << store.string()
              << " is still running (see above), so nothing was removed; stop it and run this uninstaller again.\n";
    return 1;
  }
  std::cout << "Removing the Claude Desktop configuration entry...\n";
  tq::uninstall::remove_claude_desktop_step(options.claude_desktop_config_path, std::cout);
  std::cout << "Removing the Cursor and Claude Code setup entries...\n";
  tq::uninstall::remove_client_entries_step(options.app_bundle_path, std::cout);
  std::cout << "Removing the installed application...\n";
  tq::uninstall::remove_installed_programs_step(options.app_bundle_path, std::cout);
  std::cout << "Removing the update staging area...\n";
  tq::uninstall::remove_update_staging_step(store, std::cout);
  std::cout << "Removing what TavelQuorn made for itself (caches, runtime files, locks)...\n";
  tq::uninstall::remove_leftovers_step(store, std::cout);
  std::cout << tq::uninstall::farewell(store);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tq::platform::ignore_sigpipe();
  const std::string program = "tavelquorn_uninstall";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tq::uninstall::ParsedCommandLine parsed = tq::uninstall::parse_command_line(args);
  if (std::holds_alternative<tq::uninstall::HelpRequested>(parsed)) {
    std::cout << tq::uninstall::usage_text(program);
    return 0;
  }
  if (const auto* refused = std::get_if<tq::uninstall::CommandLineRefused>(&parsed)) {
    return tq::base::refuse_usage(std::cerr, tq::uninstall::usage_text(program), refused->message,
                                  tq::base::kFailureExitCode);
  }
  const UninstallOptions& options = std::get<UninstallOptions>(parsed);
  if (!options.stop_daemon_only && options.purge) {
    std::cerr << tq::uninstall::kPurgeRefusal << "\n";
    return 1;
  }
  const fs::path store = options.store_dir.value_or(tq::daemon::data_dir());
  if (options.stop_daemon_only) return stop_daemon(store) ? 0 : 1;
  return full_run(options, store);
}
