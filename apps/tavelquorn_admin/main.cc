// tavelquorn_admin: one administration command per invocation against one
// store folder, with fixed exit codes (0 success, 1 failure, 2 usage error,
// 3 export incomplete or status degraded, 4 recall found nothing). Never
// opens the store; reaches the daemon over its socket, and starts a daemon
// only through `daemon restart`.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"
#include "command_line.h"
#include "local_state/well_known_paths.h"
#include "daemon_restart.h"
#include "export_command.h"
#include "reasoning_tier.h"
#include "recall_reclaim.h"
#include "repair.h"
#include "setup_commands.h"
#include "status_report.h"

namespace {

using namespace tq::admin;

// A command's ending: its exit code, or the failure message (exit code 1).
using Ending = tq::Result<int, std::string>;

Ending from_status(tq::Status<std::string> status) {
  if (!status.ok()) return tq::make_err(std::move(status).error());
  return 0;
}

Ending run(const AdminCommand& command, const fs::path& store) {
  return std::visit(
      [&store](const auto& c) -> Ending {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StatusCommand>) {
          return print_status(store, c.json);
        } else if constexpr (std::is_same_v<T, DaemonRestartCommand>) {
          return from_status(daemon_restart_command(store, c));
        } else if constexpr (std::is_same_v<T, SetTierCommand>) {
          return from_status(set_tier_command(store, c.tier, c.wait));
        } else if constexpr (std::is_same_v<T, RecallCommand>) {
          return recall_command(store, c);
        } else if constexpr (std::is_same_v<T, ReclaimCommand>) {
          return from_status(reclaim_command(store, c.include_memories));
        } else if constexpr (std::is_same_v<T, RepairListCommand>) {
          return from_status(repair_list(c.json));
        } else if constexpr (std::is_same_v<T, RepairDiffCommand>) {
          return from_status(repair_diff(c.client));
        } else if constexpr (std::is_same_v<T, RepairRestoreCommand>) {
          return from_status(repair_restore(c.client, c.full));
        } else if constexpr (std::is_same_v<T, SetupClientsCommand>) {
          return from_status(setup_clients(store, c.claude_code, c.cursor));
        } else if constexpr (std::is_same_v<T, SetupTokensCommand>) {
          return from_status(setup_tokens_command(store, c));
        } else if constexpr (std::is_same_v<T, SetupProjectCommand>) {
          return from_status(setup_project(store, c.partition));
        } else {
          static_assert(std::is_same_v<T, ExportCommand>);
          return export_command(store, c);
        }
      },
      command);
}

int admin_main(const std::vector<std::string>& arguments) {
  const std::string program = arguments.empty() ? std::string("tavelquorn_admin") : program_name(arguments[0]);
  const std::vector<std::string> args(arguments.empty() ? arguments.end() : arguments.begin() + 1, arguments.end());
  const ParseOutcome parsed = parse_command_line(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs((usage_text(program) + "\n").c_str(), stdout);
    return 0;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    std::fputs((program + ": " + usage->message + "\n\n" + usage_text(program) + "\n").c_str(), stderr);
    return 2;
  }
  const auto& command_line = std::get<ParsedCommandLine>(parsed);
  const fs::path store = command_line.store_dir ? *command_line.store_dir : tq::daemon::shell_data_dir();
  Ending ending = run(command_line.command, store);
  std::fflush(stdout);
  if (!ending.ok()) {
    // A failure may quote the daemon or a file; it stays one line of text.
    std::fputs((program + ": " + tq::base::displayable_text(ending.error()) + "\n").c_str(), stderr);
    return 1;
  }
  return ending.value();
}

}  // namespace

int main(int argc, char** argv) { return admin_main(std::vector<std::string>(argv, argv + argc)); }
