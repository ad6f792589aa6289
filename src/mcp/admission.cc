/*
 * Decides whether a client may use its connection and keeps the record of known clients up to date
 * while doing so. The peer's executable path, compared with the daemon's, tells the system's own
 * programs from others. Other local clients and relay grants are passed to the settings' observe
 * call under the settings mutex, and its verdict becomes admission or an error. The name and
 * program stored at admission are what the later approval check looks up, so that check depends on
 * admission having run.
 */
#include "mcp/admission.h"

#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "mcp/client_names.h"
#include "mcp/tool_error.h"

namespace tq::mcp {
namespace {

namespace fs = std::filesystem;

// Canonical when the file system allows it, else absolute.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (!ec) return c;
  c = fs::absolute(p, ec);
  // Both lookups report through the error code instead of throwing. If neither works, the path is
  // compared as given.
  return ec ? p : c;
}

// Drops the extension, so "tavelquorn_stdio.exe" and "tavelquorn_stdio" compare alike.
std::string file_stem_text(const fs::path& p) { return p.stem().string(); }

// The caller must hold the settings mutex, since the settings are read here. A failed write is
// only logged, so it does not turn a client away.
void save_logged(SharedClientIdentity& shared, const std::optional<fs::path>& store_dir) {
  if (!store_dir) return;
  auto saved = shared.save(*store_dir, shared.settings);
  if (!saved.ok()) base::log_text_with_tag("tavelquorn", "couldn't save client settings: " + saved.error());
}

// A snapshot by value, taken before and after an observe call to detect a changed program path
// that the verdict alone does not show.
std::vector<std::optional<std::string>> program_paths(const ClientIdentitySettings& s) {
  std::vector<std::optional<std::string>> out;
  out.reserve(s.known.size());
  for (const KnownClient& c : s.known) out.push_back(c.host_exe);
  return out;
}

}  // namespace

bool host_exe_in_install_dir(const TavelQuornServer& server) {
  if (!server.peer_exe || !server.daemon_exe) return false;
  // Both paths are resolved before their folders are compared, so a link to either program counts
  // by its target's folder. If either path is unknown the answer is false.
  return resolved(*server.peer_exe).parent_path() == resolved(*server.daemon_exe).parent_path();
}

bool host_is_own_program(const TavelQuornServer& server) {
  if (host_exe_in_install_dir(server)) {
    const std::string stem = file_stem_text(*server.peer_exe);
    // The stdio bridge is left out although it lies in the same folder, so a client connected
    // through it gets no rights from the bridge's location.
    if (stem.empty() || !base::equals_ignore_ascii_case(stem, "tavelquorn_stdio")) return true;
  }
  if (!server.peer_exe || !server.daemon_exe) return false;
  // Covers a studio entry beside the daemon that is a link into another folder: the folder test
  // above fails on its target, but the two resolved paths are equal.
  const fs::path studio = server.daemon_exe->parent_path() / "tavelquorn_studio";
  return resolved(*server.peer_exe) == resolved(studio);
}

bool peer_is_relay_client(const TavelQuornServer& server) {
  if (!host_exe_in_install_dir(server)) return false;
  return base::equals_ignore_ascii_case(file_stem_text(*server.peer_exe), "tavelquorn_relay_client");
}

std::optional<std::string> admission_program_path(const TavelQuornServer& server) {
  // The host_exe value counts only when the peer itself lies in the daemon's folder. For any other
  // peer its own path is recorded, whatever host_exe holds.
  if (server.host_exe && host_exe_in_install_dir(server)) return server.host_exe;
  if (server.peer_exe) return server.peer_exe->string();
  return std::nullopt;
}

RpcResult<bool> admit_client(TavelQuornServer& server, std::string_view announced_name) {
  const std::string name = sanitize_client_name(announced_name);
  // Both the name and the program must match. One of the system's programs announcing some other
  // name goes through the ordinary admission below, and so does a foreign program using an
  // internal name.
  const bool own_program = !server.remote && internal_client_kind(name) && host_is_own_program(server);
  server.admitted_as_own_program = own_program;
  if (!server.client_identity || server.remote) return true;
  if (own_program) return true;
  SharedClientIdentity& shared = *server.client_identity;
  std::lock_guard settings_lock(shared.mutex);
  ClientIdentitySettings& settings = shared.settings;

  // Must stay ahead of the observe call, so a client refused for lack of a token is not recorded.
  if (settings.require_tokens && !(server.client_token && settings.token_is_known(*server.client_token))) {
    return make_err(error_with_code(
        "client_token_required",
        "TavelQuorn requires a client token and none was presented. next: run \"tavelquorn_admin setup tokens\" to "
        "write tokens into Claude Desktop, Claude Code and Cursor, or \"tavelquorn_admin setup tokens --mint "
        "<name>\" to print a token for another program and set TAVELQUORN_CLIENT_TOKEN to it, then restart that "
        "program; or turn off Require client tokens under Connected clients in the TavelQuorn menu."));
  }

  const std::optional<std::string> program = admission_program_path(server);
  const auto programs_before = program_paths(settings);
  const ObserveOutcome verdict = settings.observe(name, program, base::now_unix_ms());
  // Stored before the verdict is examined, so the connection has an admitted client set even when
  // it is refused below.
  server.admitted_client.set(AdmittedClient{name, program});

  std::optional<std::string> label;
  // With tokens not required, an unknown token is no reason to refuse: the client simply gets no
  // label.
  if (server.client_token) label = settings.label_for_token(*server.client_token);
  server.connection_slot->set_token_label(server.client_token ? label : std::nullopt);

  bool label_changed = false;
  // Only an admitted client that presented a token has its recorded label updated. Connecting
  // without one leaves the earlier label in place.
  if (server.client_token && (verdict == ObserveOutcome::kKnown || verdict == ObserveOutcome::kAdded)) {
    label_changed = settings.set_token_label(name, program, label);
  }
  // A known client returning with the same path and label causes no file write. Saving comes
  // before the refusals below, so a path change is kept even for a blocked client.
  if (verdict == ObserveOutcome::kAdded || label_changed || program_paths(settings) != programs_before) {
    save_logged(shared, server.store_dir);
  }

  if (verdict == ObserveOutcome::kBlocked) {
    return make_err(error_with_code(
        "client_blocked",
        name + " is blocked in TavelQuorn. next: open TavelQuorn > Settings > Connected clients to allow it."));
  }
  if (verdict == ObserveOutcome::kRefused) {
    return make_err(error_with_code(
        "client_rate_limited",
        name + " is a new client name, and the program behind it has already introduced 5 new names in the last 10 "
               "minutes. next: decide on those in TavelQuorn > Settings > Connected clients, or wait and reconnect."));
  }
  return true;
}

RpcResult<bool> admit_relay_client(TavelQuornServer& server, const std::optional<std::string>& grant_id) {
  if (!server.client_identity) return true;
  const std::string name = sanitize_client_name("relay grant " + grant_id.value_or("unknown"));
  // Grants share this one program value and are told apart by name: grant "abc" is observed as
  // "relay grant abc" before sanitizing. Calls without a grant id share the name made from
  // "unknown".
  const std::optional<std::string> program = std::string("relay");
  SharedClientIdentity& shared = *server.client_identity;
  std::lock_guard settings_lock(shared.mutex);
  const ObserveOutcome verdict = shared.settings.observe(name, program, base::now_unix_ms());
  switch (verdict) {
    case ObserveOutcome::kKnown:
      return true;
    case ObserveOutcome::kBlocked:
      return make_err(error_with_code("client_blocked",
                                      name +
                                          " is blocked in TavelQuorn. next: open TavelQuorn > Settings > Connected "
                                          "clients to allow it, or reconnect the app from the relay."));
    case ObserveOutcome::kRefused:
      return make_err(error_with_code("client_rate_limited",
                                      "Too many new relay connections were introduced recently. next: decide on them "
                                      "in TavelQuorn > Settings > Connected clients, or wait and try again."));
    case ObserveOutcome::kAdded:
      // Without this a new grant would keep whatever decision observe gave it. The save then makes
      // the approval last beyond this process.
      shared.settings.set_decision(name, program, Decision::kAllowed);
      save_logged(shared, server.store_dir);
      return true;
  }
  return true;
}

bool needs_approval(TavelQuornServer& server) {
  if (!server.client_identity) return false;
  const std::optional<AdmittedClient> admitted = server.admitted_client.get();
  // A client admitted as the system's own program has no admitted client set and so counts as
  // waiting here. Callers must test for own programs first, as run_admin_command does.
  if (!admitted) return true;
  std::lock_guard settings_lock(server.client_identity->mutex);
  const auto decision = server.client_identity->settings.decision_for(admitted->name, admitted->program);
  // A blocked client yields false, so false does not by itself mean the client is allowed.
  return !decision || *decision == Decision::kPending;
}

}  // namespace tq::mcp
