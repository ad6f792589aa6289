// tavelquorn_account: this computer's TavelQuorn account from a console.
//
//   tavelquorn_account [status]                 the account, server, device and vault key version
//   tavelquorn_account devices | orgs | relay   the account's computers, organisations, relay clients
//   tavelquorn_account sign-in EMAIL [--google|--microsoft|--apple]
//   tavelquorn_account confirm | sync           on a new computer: confirm the pairing words, fetch the keys
//   tavelquorn_account approve ID [--words "six words"] | reject ID | remove ID
//   tavelquorn_account create-vault | recover | rotate
//   tavelquorn_account sign-out [--remove-device] [--forget-keys]
//   tavelquorn_account relay-optin | relay-usage | relay-allow ID [--read-only] | relay-disconnect ID
//   tavelquorn_account snapshot [--note TEXT] | snapshots
//   tavelquorn_account sync-now | sync-status | local-only PARTITION [--off]
//   tavelquorn_account export FOLDER | restore SNAPSHOT|latest FOLDER
//   tavelquorn_account org show|create|accept|leave|confirm-removals ARG
//   tavelquorn_account org share ORG PARTITION [--name NAME]
//   tavelquorn_account org invite ORG EMAIL [--role ROLE]
//   tavelquorn_account org approve|remove ORG MEMBER [--role ROLE]
//   tavelquorn_account org grant ORG PARTITION MEMBER read|write|none
//   --api BASE chooses the account service for this run.
//
// Output goes to standard output; failures end with "tavelquorn_account:
// <message>" on standard error and exit code 1, warnings use the same
// prefix with exit code 0. Store work goes through the running daemon; the
// tool never opens the store.
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "local_state/well_known_paths.h"
#include "listings.h"
#include "org_commands.h"
#include "service_commands.h"
#include "sign_in_commands.h"
#include "account/service_requests.h"
#include "account_pages/devices.h"
#include "account_pages/relay_clients.h"
#include "vault_commands.h"

namespace tq::account_tool {
namespace {

int account_exit_with_error(const std::string& message) {
  std::cout.flush();
  std::cerr << "tavelquorn_account: " << message << "\n";
  return 1;
}

Outcome run_command(Tool& tool, Command command, const std::vector<std::string>& w) {
  switch (command) {
    case Command::kUnknown: return fail(kUnknownCommand);
    case Command::kStatus: print_status(tool.account); return {};
    case Command::kDevices: {
      auto devices = account_pages::list_devices(tool.account);
      if (!devices.ok()) return fail(devices.error().display());
      print_device_list(*devices);
      return {};
    }
    case Command::kOrgs: {
      auto orgs = account::fetch_org_list(tool.account);
      if (!orgs.ok()) return fail(orgs.error().display());
      print_org_list(*orgs);
      return {};
    }
    case Command::kRelay: {
      auto clients = account_pages::list_relay_clients(tool.account);
      if (!clients.ok()) return fail(clients.error().display());
      print_relay_clients(*clients);
      return {};
    }
    case Command::kSync: return sync_command(tool);
    case Command::kConfirm: return confirm_command(tool);
    case Command::kCreateVault: return create_vault_command(tool);
    case Command::kRecover: return recover_command(tool);
    case Command::kRotate: return rotate_command(tool);
    case Command::kSignOut: return sign_out_command(tool);
    case Command::kSyncNow: return sync_now_command();
    case Command::kSyncStatus: return sync_status_command();
    case Command::kSnapshot: return snapshot_command(tool);
    case Command::kSnapshots: return snapshots_command(tool);
    case Command::kRelayOptin: return relay_optin(tool);
    case Command::kRelayUsage: return relay_usage(tool);
    case Command::kSignIn: return sign_in_command(tool, w[1]);
    case Command::kApprove: return approve_command(tool, w[1]);
    case Command::kReject: return reject_command(tool, w[1]);
    case Command::kRemove: return remove_command(tool, w[1]);
    case Command::kExport: return export_command(w[1]);
    case Command::kLocalOnly: return local_only_command(tool, w[1]);
    case Command::kRelayAllow: return relay_allow(tool, w[1]);
    case Command::kRelayDisconnect: return relay_disconnect(tool, w[1]);
    case Command::kRestore: return restore_command(tool, w[1], w[2]);
    case Command::kOrgShow: return org_show(tool, w[2]);
    case Command::kOrgCreate: return org_create(tool, w[2]);
    case Command::kOrgAccept: return org_accept(tool, w[2]);
    case Command::kOrgLeave: return org_leave(tool, w[2]);
    case Command::kOrgConfirmRemovals: return org_confirm_removals(tool, w[2]);
    case Command::kOrgShare: return org_share_command(tool, w[2], w[3]);
    case Command::kOrgInvite: return org_invite(tool, w[2], w[3]);
    case Command::kOrgApprove: return org_approve(tool, w[2], w[3]);
    case Command::kOrgRemove: return org_remove(tool, w[2], w[3]);
    case Command::kOrgGrant: return org_grant(tool, w[2], w[3], w[4], w[5]);
  }
  return fail(kUnknownCommand);
}

int account_main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (asks_for_help(arguments)) {
    std::cout << kHelp;
    return 0;
  }
  CommandLine line = parse_command_line(std::move(arguments));
  std::optional<std::string_view> api;
  if (line.options.api_base) api = *line.options.api_base;
  auto opened = account::Account::open(daemon::account_dir(), api);
  if (!opened.ok()) return account_exit_with_error(opened.error().display());
  Tool tool{std::move(opened).value(), line.options};
  if (Outcome outcome = run_command(tool, line.command, line.words); !outcome.ok()) {
    return account_exit_with_error(outcome.error());
  }
  std::cout.flush();
  return 0;
}

}  // namespace
}  // namespace tq::account_tool

int main(int argc, char** argv) { return tq::account_tool::account_main(argc, argv); }
