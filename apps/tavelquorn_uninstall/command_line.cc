/*
 * Turns the uninstaller's arguments into options, a help request or a refusal with its message,
 * and holds the usage and `--purge` texts. Parsing runs from left to right and stops at the first
 * argument it cannot use, so a refusal carries a single message and none of the options read
 * before it. Paths are taken as written, with no look at the disk.
 */
#include "command_line.h"

#include "base/usage_refusal.h"

namespace tq::uninstall {

// The header's `extern` declaration gives this constant external linkage. Without that include, a
// const array at namespace level would be visible in this file alone and other files could not
// link to it.
const char kPurgeRefusal[] =
    "`--purge` is not supported in this build: there is no central config file naming local backup-snapshot "
    "directories to delete, no canonical `archive.key` location, and no single place where an organisation "
    "account's stored client credentials live; this refuses outright rather than silently downgrading to the "
    "plain, non-purge uninstall. Nothing has been touched. Run without `--purge` if the non-purge behavior (stop "
    "the daemon, remove the Claude Desktop config entry, delete the installed app and the update staging area; the "
    "vault, config, archive key, and any backup snapshots are left in place either way) is what you want.";

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  // Help counts only as the first argument, and whatever follows it is not looked at. Later on, as
  // in `--purge --help`, it is refused as unrecognized. An empty list skips this and yields the
  // default options.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) return HelpRequested{};
  UninstallOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Stores the argument after the option and moves `i` onto it, so that the loop's own step
    // lands on the next option. For `--store-dir /a --purge`, `i` goes from 0 to 1 here and the
    // loop makes it 2. An option given twice keeps its last value.
    const auto value = [&](std::optional<fs::path>& slot) -> bool {
      // The option is the last argument, so nothing follows it; the slot stays unset and the
      // caller names the option in its refusal.
      if (i + 1 == args.size()) return false;
      slot = fs::path(args[++i]);
      return true;
    };
    if (arg == "--store-dir") {
      if (!value(options.store_dir)) return CommandLineRefused{"--store-dir requires a value"};
    } else if (arg == "--claude-desktop-config-path") {
      if (!value(options.claude_desktop_config_path)) {
        return CommandLineRefused{"--claude-desktop-config-path requires a value"};
      }
    } else if (arg == "--app-bundle-path") {
      if (!value(options.app_bundle_path)) return CommandLineRefused{"--app-bundle-path requires a value"};
    } else if (arg == "--stop-daemon-only") {
      // The two flags are only recorded, in whichever order they come. Giving both is no parse
      // error; which one wins is left to the code that reads the options.
      options.stop_daemon_only = true;
    } else if (arg == "--purge") {
      options.purge = true;
    } else {
      // Options are compared as whole words, so the joined form `--store-dir=/a` ends here too.
      return CommandLineRefused{base::unrecognized_argument(arg)};
    }
  }
  return options;
}

// `program` appears in both synopsis lines, exactly as received. The rest is fixed text, so a
// change to the options above has to be made here by hand as well.
std::string usage_text(const std::string& program) {
  return "Usage:\n  " + program + " [--store-dir <dir>] [--purge]\n  " + program +
         " --stop-daemon-only [--store-dir <dir>]\n\n"
         "Stops the resident TavelQuorn daemon (if any), removes TavelQuorn's entries from the\n"
         "AI clients' configuration files (Claude Desktop, Cursor, Claude Code; only where an entry\n"
         "is recognizably the one TavelQuorn wrote), deletes the programs `scripts/install` put in\n"
         "~/.local/lib/tavelquorn with their links in ~/.local/bin and the update staging area, and\n"
         "prints the data-directory path. The vault, checkpoints, config, and any local backup\n"
         "snapshots are left in place. When the daemon cannot be stopped, nothing is removed\n"
         "and the exit code is 1. `--store-dir` defaults to the same location\n"
         "tavelquorn_stdio/the tray/tavelquorn_folders use. Besides that data directory, the\n"
         "default one, the one AI clients reach without TAVELQUORN_DIR, those the entries name\n"
         "and those of daemons running from the installed programs are looked at too: their\n"
         "daemons are stopped and the farewell names every one that exists.\n"
         "\n"
         "`--stop-daemon-only` does just step 1 (stop the resident daemon, cooperatively then\n"
         "forcefully) and returns; nothing else in this file's normal sequence runs, `--purge`\n"
         "is ignored if also given. This is what the tray's Restart TavelQuorn item and\n"
         "`tavelquorn_admin daemon restart` call, so that a daemon still running the programs\n"
         "an upgrade replaced gives way to the new ones without a full uninstall.\n"
         "\n"
         "`--purge` is recognized but refused outright in this build; see the refusal message\n"
         "for exactly why.\n"
         "\n"
         "`--claude-desktop-config-path <path>` and `--app-bundle-path <path>` are test-only\n"
         "overrides: when given, that exact path is used *instead of* (never in addition to)\n"
         "the real Claude Desktop config location / ~/.local/lib/tavelquorn, so integration\n"
         "tests can point this binary at a fake config file and a fake installation folder\n"
         "instead of ever touching the real ones. There is no reason to pass either of these\n"
         "in normal use.\n";
}

}  // namespace tq::uninstall
