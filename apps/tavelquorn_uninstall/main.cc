// tavelquorn_uninstall: takes TavelQuorn off this user's computer without
// touching the memories. The full run ends the trays running from the
// installed programs, stops the daemon of every data folder it looks at
// (the one it is given or the environment names, the default one, the one
// AI clients' entries lead to, those the entries name and those the
// daemons and trays running from the installed programs serve, under their
// current copy or one an install has replaced since) and, when one cannot
// be stopped or anything still runs from those programs, removes nothing
// and exits 1 naming each; then it removes this system's entries from AI
// clients' configuration files, removes the programs `scripts/install` put
// in place (never while anything runs from them) and the store's update
// staging folder, and says where the data,
// its daily backups and the copies of it a re-embed made remain, and how
// to remove them.
// `--stop-daemon-only` does the first step alone, for the store it is
// given, for the restarts of the tray and the admin tool; it exits 1 when
// the store is still locked afterwards, so a caller never takes a failed
// stop for a stopped daemon.
// A command line it cannot take gets the usage, the reason and exit code 1,
// before anything has run.
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/usage_refusal.h"
#include "command_line.h"
#include "daemon_client/daemon_stop.h"
#include "local_state/well_known_paths.h"
#include "platform/child_process.h"
#include "steps.h"
#include "store/store_lock.h"

namespace {

namespace fs = std::filesystem;
using tq::uninstall::UninstallOptions;

constexpr char kStopHeading[] = "Stopping the TavelQuorn daemon (if running)...\n";

bool stop_daemon(const fs::path& store) {
  std::cout.flush();
  return tq::daemon_client::stop_resident_daemon(store, tq::daemon_client::StopOptions{}, std::cout);
}

bool store_locked(const fs::path& store) { return tq::store::is_store_locked(store, tq::store::FileSystem::real()); }

// The daemon of each store, the first always spoken of, the others only
// when one serves them; the first store still held, or none.
std::optional<fs::path> stop_daemons(const std::vector<fs::path>& stores) {
  std::cout << kStopHeading;
  std::optional<fs::path> still_held;
  for (const fs::path& store : stores) {
    if (store != stores.front()) {
      if (!store_locked(store)) continue;
      std::cout << "  a daemon serves " << store.string() << " too; stopping it.\n";
    }
    if (!stop_daemon(store) && !still_held) still_held = store;
  }
  return still_held;
}

int full_run(const UninstallOptions& options, const fs::path& store) {
  const std::vector<fs::path> stores = tq::uninstall::stores_to_look_at(options, store);
  const std::optional<fs::path> programs = tq::uninstall::program_folder_to_remove(options.app_bundle_path);
  // A tray left running would start the daemon of its store again.
  if (programs) (void)tq::uninstall::stop_trays_running_from(*programs, std::cout);
  // Programs and entries taken away from under a daemon that still runs
  // would leave it serving what the person believes is gone; and with the
  // uninstaller itself removed there would be nothing to try again with.
  if (const std::optional<fs::path> held = stop_daemons(stores)) {
    std::cout << "\nNot uninstalled: the daemon for " << held->string()
              << " is still running (see above), so nothing was removed; stop it and run this uninstaller again.\n";
    return 1;
  }
  // Also what runs from a copy of the programs an install has replaced
  // since: a daemon of a store no step above knew of, a client's bridge.
  if (programs) {
    if (const auto running = tq::uninstall::programs_still_running_from(*programs); !running.empty()) {
      std::cout << "\nNot uninstalled: " << tq::uninstall::described(running)
                << (running.size() == 1 ? " still runs" : " still run") << " from " << programs->string()
                << ", so nothing was removed; " << tq::uninstall::stop_advice(*programs, running)
                << " and run this uninstaller again.\n";
      return 1;
    }
  }
  std::cout << "Removing the Claude Desktop configuration entry...\n";
  tq::uninstall::remove_claude_desktop_step(options.claude_desktop_config_path, std::cout);
  std::cout << "Removing the Cursor and Claude Code setup entries...\n";
  tq::uninstall::remove_client_entries_step(options.app_bundle_path, std::cout);
  std::cout << "Removing the installed application...\n";
  const bool programs_done = tq::uninstall::remove_installed_programs_step(options.app_bundle_path, std::cout);
  std::cout << "Removing the update staging area...\n";
  tq::uninstall::remove_update_staging_step(store, std::cout);
  std::cout << "Removing what TavelQuorn made for itself (caches, runtime files, locks)...\n";
  tq::uninstall::remove_leftovers_step(stores, std::cout);
  std::cout << tq::uninstall::farewell(stores);
  return programs_done ? 0 : 1;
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
  const fs::path store = options.store_dir.value_or(tq::daemon::shell_data_dir());
  if (options.stop_daemon_only) {
    std::cout << kStopHeading;
    return stop_daemon(store) ? 0 : 1;
  }
  return full_run(options, store);
}
