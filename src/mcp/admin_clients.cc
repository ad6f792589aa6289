/*
 * Answers administration requests that read or change the client identity settings, plus the one
 * that reads or wakes the sync thread. A settings handler checks its parameters first, then that
 * client identity is enabled, and only then takes the settings mutex, so a malformed request fails
 * without waiting for the lock. Changes reach the settings file through one shared save helper.
 * The sync handler uses neither the settings nor their mutex.
 */
#include "mcp/admin_clients.h"

#include "mcp/client_names.h"

namespace tq::mcp {
namespace {

RpcError not_enabled() { return rpc_error(kInternalError, "client identity is not enabled on this daemon"); }

// Saves when the store folder is known; the error text otherwise none.
std::optional<std::string> save_settings(const TavelQuornServer& server, const ClientIdentitySettings& settings) {
  // Without a store folder this reports success, so the caller's change lives in memory only.
  // Callers hold the settings mutex across the call, which keeps the file and the memory copy in
  // step.
  if (!server.store_dir || !server.client_identity) return std::nullopt;
  auto saved = server.client_identity->save(*server.store_dir, settings);
  if (saved.ok()) return std::nullopt;
  return saved.error();
}

size_t scalar_count(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that start a UTF-8 character by skipping continuation bytes (10xxxxxx). For
  // "é", bytes C3 A9, C3 counts and A9 does not, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

RpcResult<std::string> read_label(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("label");
    if (it != params.end() && it->is_string()) {
      const std::string& label = it->get_ref<const std::string&>();
      const size_t n = scalar_count(label);
      // The limit is in characters, not bytes: 64 two-byte characters fill 128 bytes and still
      // pass. An empty, missing or non-string label falls through to the same error.
      if (n >= 1 && n <= 64) return label;
    }
  }
  return make_err(rpc_error(kInvalidParams, "label must be 1 to 64 characters"));
}

Json label_list(const ClientIdentitySettings& s) {
  Json out = Json::array();
  for (const std::string& l : s.token_labels()) out.push_back(l);
  return out;
}

}  // namespace

RpcResult<Json> admin_clients_list(TavelQuornServer& server) {
  if (!server.client_identity) return make_err(not_enabled());
  std::lock_guard lock(server.client_identity->mutex);
  const ClientIdentitySettings& s = server.client_identity->settings;
  Json clients = Json::array();
  for (const KnownClient& c : s.known) {
    Json entry = ClientIdentitySettings::known_client_json(c);
    // The key is present only for a client with a recorded token label, so its absence means there
    // was nothing to compare, not that the names matched.
    if (c.token_label) entry["token_label_mismatch"] = !names_match(*c.token_label, c.name);
    clients.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["require_tokens"] = s.require_tokens;
  out["tokens_supported"] = false;
  out["token_labels"] = label_list(s);
  out["clients"] = std::move(clients);
  return out;
}

RpcResult<Json> admin_client_decide(TavelQuornServer& server, const Json& params) {
  std::string name;
  std::optional<std::string> host_exe;
  std::optional<Decision> decision;
  if (params.is_object()) {
    if (params.contains("name") && params["name"].is_string()) name = params["name"].get<std::string>();
    if (params.contains("decision") && params["decision"].is_string()) {
      decision = decision_from_name(params["decision"].get<std::string>());
    }
    if (params.contains("host_exe") && params["host_exe"].is_string()) host_exe = params["host_exe"].get<std::string>();
  }
  // A missing decision, one that is not a string and a name without a matching decision all end
  // here. A missing name is not caught at this point: it stays empty and goes to the lookup below.
  if (!decision) {
    return make_err(rpc_error(kInvalidParams, "decision must be \"pending\", \"allowed\" or \"blocked\""));
  }
  if (!server.client_identity) return make_err(not_enabled());
  std::lock_guard lock(server.client_identity->mutex);
  ClientIdentitySettings& s = server.client_identity->settings;
  if (!s.set_decision(name, host_exe, *decision)) {
    return make_err(rpc_error(kInvalidParams, "no client named " + name + " has connected"));
  }
  if (auto failed = save_settings(server, s)) return make_err(rpc_error(kInternalError, *failed));
  return Json{{"ok", true}};
}

RpcResult<Json> admin_client_settings(TavelQuornServer& server, const Json& params) {
  const Json* value = nullptr;
  if (params.is_object() && params.contains("require_tokens")) value = &params["require_tokens"];
  if (value == nullptr || !value->is_boolean()) {
    return make_err(rpc_error(kInvalidParams, "require_tokens must be true or false"));
  }
  // Turning tokens on is refused before the settings are touched, so the only value that gets past
  // this point is false.
  if (value->get<bool>()) {
    return make_err(rpc_error(kInvalidParams, "Require client tokens is not available on this platform yet"));
  }
  if (!server.client_identity) return make_err(not_enabled());
  std::lock_guard lock(server.client_identity->mutex);
  ClientIdentitySettings& s = server.client_identity->settings;
  s.require_tokens = false;
  if (auto failed = save_settings(server, s)) return make_err(rpc_error(kInternalError, *failed));
  return Json{{"require_tokens", false}};
}

RpcResult<Json> admin_client_token_revoke(TavelQuornServer& server, const Json& params) {
  TQ_ASSIGN_OR_RETURN(const std::string label, read_label(params));
  if (!server.client_identity) return make_err(not_enabled());
  std::lock_guard lock(server.client_identity->mutex);
  ClientIdentitySettings& shared = server.client_identity->settings;
  // Works on a copy because the save can fail: the shared settings are replaced only after the
  // file is written. The mutex stays held from the copy to the replacement, so no change made
  // under it in between can be overwritten.
  ClientIdentitySettings changed = shared;
  const bool revoked = changed.revoke_token(label);
  std::optional<std::string> failed;
  size_t closed = 0;
  // A label that revokes nothing is not an error: no file is written, no connection is closed, and
  // the answer carries revoked false and connections_closed 0.
  if (revoked) {
    failed = save_settings(server, changed);
    if (!failed) shared = std::move(changed);
    // The user asked for these connections to end; end them even when the
    // file could not be written.
    if (server.connection_registry) closed = server.connection_registry->close_by_token_label(label);
  }
  // Checked only after the connections are closed. On a failed save the caller gets the error
  // without the number closed, and the shared settings still hold the label.
  if (failed) return make_err(rpc_error(kInternalError, *failed));
  Json out = Json::object();
  out["label"] = label;
  out["revoked"] = revoked;
  out["connections_closed"] = closed;
  out["labels"] = label_list(shared);
  return out;
}

RpcResult<Json> admin_client_token_rotate(TavelQuornServer& server, const Json& params) {
  TQ_ASSIGN_OR_RETURN(const std::string label, read_label(params));
  if (!server.client_identity) return make_err(not_enabled());
  std::lock_guard lock(server.client_identity->mutex);
  ClientIdentitySettings changed = server.client_identity->settings;
  const std::string token = changed.mint_token(label);
  // The new token leaves this function only after a successful save. If the save fails, the copy
  // and its token are dropped and the shared settings stay as they were.
  if (auto failed = save_settings(server, changed)) return make_err(rpc_error(kInternalError, *failed));
  server.client_identity->settings = std::move(changed);
  Json out = Json::object();
  out["label"] = label;
  out["token"] = token;
  return out;
}

RpcResult<Json> admin_sync_schedule(TavelQuornServer& server, bool wake) {
  if (server.sync_control) {
    const uint64_t answering = wake ? server.sync_control->wake() : 0;
    Json status = server.sync_control->status();
    // The keys added below need an object to go into, so any other status value is replaced by an
    // empty one.
    if (!status.is_object()) status = Json::object();
    status["scheduled"] = wake;
    // The status is the round before; this names the one that answers.
    if (wake) status["round_asked"] = answering;
    return status;
  }
  // Without a sync control both the status and the wake request get this as a normal result, not
  // an error, so a caller has to look at the state.
  Json out = Json::object();
  out["state"] = "unavailable";
  out["reason"] = "this daemon was built without premium sync";
  return out;
}

}  // namespace tq::mcp
