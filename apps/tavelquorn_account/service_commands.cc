/*
 * Runs the relay, snapshot, sync, export, restore and share commands. They take two routes: relay
 * and snapshot requests go through the account calls with tool.account, while sync, export,
 * restore and sharing are sent as named methods to the local daemon. print_answer and ask_daemon
 * end most of them by printing the JSON answer or returning the error. Restore can use both
 * routes, first to find a snapshot and then to have the daemon restore it.
 */
#include "service_commands.h"

#include <iostream>

#include "account/service_requests.h"
#include "account/wire_fields.h"
#include "account_pages/account_views.h"
#include "account_pages/local_daemon_call.h"
#include "account_pages/page_json.h"
#include "account_pages/relay_clients.h"
#include "local_state/well_known_paths.h"

namespace tq::account_tool {

namespace ap = account_pages;
using Json = nlohmann::ordered_json;

namespace {

constexpr uint32_t kUsageDays = 7;

Outcome print_answer(const Result<Json, account::AccountError>& answer) {
  if (!answer.ok()) return fail(answer.error().display());
  print_json_result(*answer);
  return {};
}

// Daemon errors are already plain text and are passed on as they are, while account errors in
// print_answer need display().
Outcome ask_daemon(const std::string& method, const std::optional<Json>& params) {
  auto answer = ap::local_daemon_call(method, params);
  if (!answer.ok()) return fail(answer.error());
  print_json_result(*answer);
  return {};
}

}  // namespace

// Only the success of the ticket request matters here; the ticket itself is neither printed nor
// kept.
Outcome relay_optin(Tool& tool) {
  auto ticket = account::request_relay_ticket(tool.account);
  if (!ticket.ok()) return fail(ticket.error().display());
  std::cout << "This computer is now on for the relay. Apps connected to it are listed by `relay`.\n";
  return {};
}

Outcome relay_usage(Tool& tool) { return print_answer(account::fetch_relay_usage(tool.account, kUsageDays)); }

Outcome relay_allow(Tool& tool, const std::string& client_id) {
  const bool read_only = tool.options.read_only;
  if (auto allowed = ap::approve_relay_client(tool.account, daemon::shell_data_dir(), client_id, read_only, {}); !allowed.ok()) {
    return fail(allowed.error().display());
  }
  std::cout << (read_only ? "Allowed read only. It can search and read your memories from its next request.\n"
                          : "Allowed. It can use your memories from its next request.\n");
  return {};
}

Outcome relay_disconnect(Tool& tool, const std::string& client_id) {
  if (auto gone = ap::disconnect_relay_client(tool.account, daemon::shell_data_dir(), client_id); !gone.ok()) return fail(gone.error().display());
  std::cout << "Disconnected.\n";
  return {};
}

Outcome snapshot_command(Tool& tool) { return print_answer(account::create_snapshot(tool.account, tool.options.note)); }

Outcome snapshots_command(Tool& tool) { return print_answer(account::list_snapshots(tool.account)); }

Outcome sync_now_command() {
  auto asked = ap::sync_round_asked();
  if (!asked.ok()) return fail(asked.error());
  print_json_result(asked->status);
  // An unfinished round is a warning, not a failure: the older status is still printed and the
  // command succeeds with exit code 0. Standard output is flushed first so that the JSON comes
  // before the warning on a shared terminal.
  if (!asked->answered) {
    std::cout.flush();
    std::cerr << "tavelquorn_account: The sync round just asked for hasn't finished yet, so this is the status of "
                 "the round before it. Run `tavelquorn_account sync-status` in a moment for the new one.\n";
  }
  return {};
}

// The result is dropped on purpose, so a daemon that can't be reached doesn't fail the command
// that calls this.
void wake_sync_round() { (void)ap::local_daemon_call("tavelquorn/sync_now", std::nullopt); }

Outcome sync_status_command() { return ask_daemon("tavelquorn/sync_status", std::nullopt); }

Outcome local_only_command(Tool& tool, const std::string& partition) {
  Json params = Json::object();
  params["partition"] = partition;
  // True unless --off was given, so `local-only P --off` sends false and lifts the setting through
  // the same method.
  params["local_only"] = tool.options.local_only;
  return ask_daemon("tavelquorn/sync_local_only", params);
}

Outcome org_share_command(Tool& tool, const std::string& org_id, const std::string& partition) {
  Json params = Json::object();
  params["org"] = org_id;
  params["partition"] = partition;
  // Without --name the partition is shared under the text typed for it.
  params["name"] = tool.options.name.value_or(partition);
  return ask_daemon("tavelquorn/share_partition", params);
}

Outcome export_command(const std::string& folder) {
  // The daemon is another process with its own working directory, so a relative folder has to be
  // made absolute here, against the directory the user ran the tool in.
  auto dir = absolute_dir_text(folder);
  if (!dir.ok()) return fail(dir.error());
  Json params = Json::object();
  params["dir"] = *dir;
  return ask_daemon("tavelquorn/export_encrypted", params);
}

// Takes a snapshot id or the word "latest". An id is passed to the daemon unchecked; only "latest"
// asks the account service for the list.
Outcome restore_command(Tool& tool, const std::string& snapshot, const std::string& folder) {
  std::string snapshot_id = snapshot;
  if (snapshot == "latest") {
    auto list = account::list_snapshots(tool.account);
    if (!list.ok()) return fail(list.error().display());
    std::optional<std::string> chosen;
    if (const Json* snapshots = ap::array_member(*list, "snapshots")) {
      for (const Json& s : *snapshots) {
        // Takes the first verified entry, so the order of the list decides what "latest" means.
        // With the states "pending", "verified", "verified" the second entry is chosen. If that
        // entry has no id, the command ends with the message below.
        if (s.is_object() && account::text_member(s, "state") == std::optional<std::string>("verified")) {
          chosen = account::text_member(s, "id");
          break;
        }
      }
    }
    if (!chosen) return fail("No verified backup yet.");
    snapshot_id = *chosen;
  }
  auto dir = absolute_dir_text(folder);
  if (!dir.ok()) return fail(dir.error());
  Json params = Json::object();
  params["snapshot_id"] = snapshot_id;
  params["dir"] = *dir;
  return ask_daemon("tavelquorn/restore_snapshot", params);
}

}  // namespace tq::account_tool
