/*
 * Turns the stored client records into questions, menu counts and decisions, and sends each
 * decision to the daemon instead of writing the records here. A pending client is picked by
 * clients_to_announce and marked by notify_new_connection, both using the same client_key, so it
 * is asked about once per process. The token requirement is switched on in a fixed order: tokens
 * are handed out, the records are read again, clients still without one are listed, and only then
 * is the daemon told. Dialog answers arrive through callbacks, which therefore hold copies of what
 * they need.
 */
#include "tray/client_admission.h"

#include <algorithm>
#include <thread>

#include "client_config/client_setup.h"
#include "daemon_client/admin_request.h"
#include "tray/program_run.h"
#include "tray/text_helpers.h"
#include "tray/tray_menu.h"

namespace tq::tray {
namespace {

using Json = nlohmann::ordered_json;
using records::Decision;

}  // namespace

Result<records::ClientIdentitySettings, std::string> client_identity_state(const fs::path& store) {
  return records::load_client_identity(store);
}

AnnouncedClients& AnnouncedClients::shared() {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may still
  // be using the set.
  static AnnouncedClients* announced = new AnnouncedClients();
  return *announced;
}

bool AnnouncedClients::add(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Test and insert happen under one lock, so of two callers with the same key just one gets true.
  return keys_.insert(key).second;
}

bool AnnouncedClients::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(key);
}

void AnnouncedClients::clear_for_testing() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

// Only selects: nothing is marked as announced here, so the same client is returned again until
// notify_new_connection adds its key.
std::vector<NewClient> clients_to_announce(const records::ClientIdentitySettings& settings,
                                           const AnnouncedClients& announced) {
  std::vector<NewClient> found;
  for (const records::KnownClient& client : settings.known) {
    if (client.decision != Decision::kPending) continue;
    if (announced.contains(client_key(client.name, client.host_exe))) continue;
    found.push_back({client.name, client.host_exe});
  }
  return found;
}

void notify_new_connection(const TrayContext& context, const NewClient& client, ActionDone done) {
  // The key is added before the dialog opens, so a second call while the question is still on
  // screen ends here and does not ask twice.
  if (!AnnouncedClients::shared().add(client_key(client.name, client.host_exe))) return done(false);
  const std::string program = client.host_exe ? *client.host_exe : "unknown program";
  context.dialogs->ask(
      DialogLevel::kInformation, "New connection to TavelQuorn",
      client.name + " (" + program + ") connected to TavelQuorn for the first time. Allow it to use your memories?",
      {"Allow", "Block"}, [context, client, done](const std::string& answer) {
        std::string decision;
        // The standard labels "OK" and "Cancel" count as the first and second button.
        if (answer == "Allow" || answer == "OK") decision = "allowed";
        if (answer == "Block" || answer == "Cancel") decision = "blocked";
        // A dialog closed without a choice gives the empty text. Nothing is sent and the client
        // stays pending, but its key stays in the set, so the question does not return during this
        // run.
        if (decision.empty()) return done(false);
        Json params{{"name", client.name}, {"decision", decision}, {"host_exe", client.host_exe.value_or("")}};
        (void)context.workers->start("tray-client-decide", [store = context.data_dir, name = client.name,
                                                             params = std::move(params)](std::stop_token) {
          auto sent = daemon_client::admin_call(store, "tavelquorn/client_decide", params);
          if (!sent.ok()) log_line("couldn't record the decision for " + name + ": " + sent.error());
        });
        // Runs without waiting for the worker, whose failure is only logged.
        done(false);
      });
}

bool toggle_client(const TrayContext& context, const std::string& key) {
  // The key carries an embedded NUL: "editor", NUL, "/opt/editor" gives that name and path, while
  // "editor" followed by a bare NUL, or by nothing, gives no path.
  const size_t split = key.find('\0');
  const std::string name = key.substr(0, split);
  const std::optional<std::string> host_exe =
      split == std::string::npos || split + 1 == key.size() ? std::nullopt : std::optional(key.substr(split + 1));
  // The decision is that very client's: the same name and program path. A
  // client that is not found (or a file that cannot be read) is blocked.
  std::string decision = "blocked";
  if (auto settings = client_identity_state(context.data_dir); settings.ok()) {
    for (const records::KnownClient& client : settings.value().known) {
      if (client.name == name && client.host_exe == host_exe) {
        // Only a blocked client becomes allowed; an allowed or a pending one becomes blocked.
        if (client.decision == Decision::kBlocked) decision = "allowed";
        break;
      }
    }
  }
  Json params{{"name", name}, {"decision", decision}, {"host_exe", host_exe.value_or("")}};
  auto sent = daemon_client::admin_call(context.data_dir, "tavelquorn/client_decide", params);
  if (!sent.ok()) {
    context.dialogs->warn("Couldn't change that setting", sent.error());
    return false;
  }
  return true;
}

namespace {

bool send_token_requirement(const TrayContext& context, bool require, bool force) {
  // `force` is true only after the user chose to go on despite clients without a token.
  auto sent = daemon_client::admin_call(context.data_dir, "tavelquorn/client_settings",
                                        Json{{"require_tokens", require}, {"force", force}});
  if (!sent.ok()) {
    context.dialogs->warn("Couldn't change that setting", sent.error());
    return false;
  }
  if (require) {
    context.dialogs->inform("Client tokens are on",
                            "Restart Claude Desktop, Claude Code and Cursor so they pick up their new tokens. Other "
                            "programs need a token from \"tavelquorn_admin setup tokens --mint <name>\" before they "
                            "can connect.");
  }
  return true;
}

}  // namespace

void set_require_client_tokens(const TrayContext& context, ActionDone done) {
  auto current = client_identity_state(context.data_dir);
  // Settings that cannot be read count as "not required", so the call then takes the path that
  // turns tokens on.
  const bool required = current.ok() && current.value().require_tokens;
  // Turning the requirement off needs neither tokens nor a question.
  if (required) return done(send_token_requirement(context, false, false));
  const auto admin = context.sibling("tavelquorn_admin");
  if (!admin) return done(false);
  // Tokens are handed out before the requirement is sent; the other order could shut out the
  // set-up clients in between.
  const ProgramOutcome run = run_to_end(*admin, {"setup", "tokens", "--store-dir", context.data_dir.string()});
  if (!run.ok()) {
    context.dialogs->warn("Couldn't turn on client tokens",
                          "TavelQuorn could not give Claude Desktop, Claude Code and Cursor a token, so the setting "
                          "was left off. Make sure TavelQuorn is running, then try again.");
    return done(false);
  }
  // Read afresh, because `current` dates from before the admin program ran and would lack the
  // tokens it has just recorded.
  auto again = client_identity_state(context.data_dir);
  const records::ClientIdentitySettings settings = again.ok() ? again.value() : records::ClientIdentitySettings{};
  const std::vector<std::string> missing = clients_without_tokens(settings, context.now_unix_ms(), kTokenWindowMs);
  if (missing.empty()) return done(send_token_requirement(context, true, false));
  context.dialogs->ask(
      DialogLevel::kWarning, "Some programs have no client token",
      "These programs have connected but have no client token, so they will be refused once tokens are "
      "required:\n\n" +
          join_texts(missing, "\n") +
          "\n\nFor each one, run \"tavelquorn_admin setup tokens --mint <name>\" in a terminal, set "
          "TAVELQUORN_CLIENT_TOKEN to the token it prints, and restart the program. Turn tokens on anyway?",
      {"Turn on anyway", "Cancel"}, [context, done](const std::string& answer) {
        if (answer != "Turn on anyway" && answer != "OK") return done(false);
        done(send_token_requirement(context, true, true));
      });
}

std::vector<std::string> clients_without_tokens(const records::ClientIdentitySettings& settings, uint64_t now_ms,
                                                uint64_t window_ms) {
  // Stops the unsigned subtraction from wrapping: with now 1000 and window 5000 the limit is 0, so
  // no client is too old. With now 9000 it is 4000, and a client last seen at exactly 4000 still
  // counts.
  const uint64_t since = now_ms >= window_ms ? now_ms - window_ms : 0;
  std::vector<std::string> names;
  for (const records::KnownClient& client : settings.known) {
    // A blocked client is refused with or without a token, so warning about it would add nothing.
    if (client.decision == Decision::kBlocked) continue;
    if (client.host_exe && *client.host_exe == "relay") continue;
    if (client.last_seen_unix_ms < since) continue;
    if (client.token_label) continue;
    // A token issued under the client's name counts even when the client has not yet connected
    // with it, as just after the set-up run.
    const bool labelled = std::any_of(settings.tokens.begin(), settings.tokens.end(),
                                      [&](const auto& token) { return same_program_path(client.name, token.first); });
    if (labelled) continue;
    // One name can occur with several program paths; it is listed once, at its first place.
    if (std::find(names.begin(), names.end(), client.name) == names.end()) names.push_back(client.name);
  }
  return names;
}

std::optional<std::pair<int, int>> clients_ready_counts(const std::optional<client_config::ClientPaths>& paths) {
  // Unknown locations give no value, which differs from a pair of zeros, where the clients were
  // checked and none was found.
  if (!paths) return std::nullopt;
  int ready = 0;
  int needs = 0;
  for (client_config::ClientId id : client_config::kAllClients) {
    if (id == client_config::ClientId::kChatGpt) continue;
    switch (client_config::client_setup_state(id, *paths)) {
      case client_config::ClientSetupState::kSetUp: ++ready; break;
      case client_config::ClientSetupState::kDetected:
      case client_config::ClientSetupState::kNeedsUpdate:
      case client_config::ClientSetupState::kNotLocal: ++needs; break;
      // Counts on neither side: two set up, one detected and one not detected give (2, 1).
      case client_config::ClientSetupState::kNotDetected: break;
    }
  }
  return std::pair{ready, needs};
}

}  // namespace tq::tray
