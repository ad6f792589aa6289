/*
 * Keeps two records of a connected client in step: the one at the account service, reached by
 * requests signed with this computer's device keys, and the grant in the store folder. Steps that
 * narrow a client's reach change the local grant before the service is called; steps that widen it
 * wait until the service has accepted. A failure between the two therefore never gives a client
 * more reach on this computer than it had. Local errors are reworded to say which half failed.
 */
#include "account_pages/relay_clients.h"

#include "account/device_keys.h"
#include "account/service_call.h"
#include "account/wire_fields.h"
#include "state/relay_grants.h"

namespace tq::account_pages {

using Json = nlohmann::ordered_json;

namespace {

constexpr size_t kRelayClientIdLength = 26;

// Letters and digits can't form a slash, dot or percent sign, so a checked id stays one path
// segment and needs no escaping.
Result<std::string, AccountError> client_path(std::string_view id) {
  if (!is_relay_client_id(id)) return make_err(AccountError::message("That isn't a connected client's id."));
  return "/v1/relay/clients/" + std::string(id);
}

// The grant the relay states on a client's requests is the client's id.
Status<AccountError> take_back_writing(const std::filesystem::path& store_folder, std::string_view client_id) {
  auto withdrawn = state::withdraw_relay_grant_writing(store_folder, client_id);
  if (!withdrawn.ok()) {
    return make_err(AccountError::message("Couldn't take back this app's permission to save on this computer: " +
                                          withdrawn.error().message()));
  }
  return {};
}

// Whatever the relay keeps forwarding for it, this computer's daemon serves
// it nothing from here on.
Status<AccountError> shut_out(const std::filesystem::path& store_folder, std::string_view client_id) {
  // Writing goes first: if marking the client fails, it has at least lost its permission to save.
  TQ_TRY(take_back_writing(store_folder, client_id));
  auto marked = state::mark_relay_grant_disconnected(store_folder, client_id);
  if (!marked.ok()) {
    return make_err(AccountError::message("Couldn't stop this app from reaching your memories on this computer: " +
                                          marked.error().message()));
  }
  return {};
}

}  // namespace

bool is_relay_client_id(std::string_view id) {
  if (id.size() != kRelayClientIdLength) return false;
  for (const char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

Result<Json, AccountError> list_relay_clients(Account& account) {
  // Without device keys this ends before any request is made.
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys keys, account::require_device_keys(account));
  return account::signed_call(account, keys, "GET", "/v1/relay/clients");
}

Status<AccountError> approve_relay_client(Account& account, const std::filesystem::path& store_folder,
                                          std::string_view client_id, bool read_only,
                                          const std::vector<std::string>& partitions) {
  // Both members are always sent; an empty array, not a missing member, stands for every
  // partition.
  Json scope = Json::object();
  scope["read_only"] = read_only;
  scope["partitions"] = Json::array();
  for (const std::string& p : partitions) scope["partitions"].push_back(p);
  // A read-only approval narrows at once, before the service hears of it.
  if (read_only && is_relay_client_id(client_id)) TQ_TRY(take_back_writing(store_folder, client_id));
  // A malformed id is refused in here, which is why the line above may pass over one without an
  // error.
  TQ_TRY(post_relay_approval(account, client_id, scope));
  // Lifts the mark an earlier disconnection left. The service has already accepted by now, so the
  // error text begins with "Allowed" and the approval stands.
  if (auto reopened = state::clear_relay_grant_disconnected(store_folder, client_id); !reopened.ok()) {
    return make_err(AccountError::message("Allowed, but couldn't let it reach your memories on this computer: " +
                                          reopened.error().message()));
  }
  // Nothing is left to record: the permission to write was taken back before the request.
  if (read_only) return {};
  auto allowed = state::allow_relay_grant_writing(store_folder, client_id, partitions);
  if (!allowed.ok()) {
    return make_err(AccountError::message("Allowed, but couldn't let it save on this computer: " +
                                          allowed.error().message()));
  }
  return {};
}

// Speaks to the service only; the local grant is the caller's to change.
Status<AccountError> post_relay_approval(Account& account, std::string_view client_id, const Json& scope) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string path, client_path(client_id));
  TQ_TRY(account::signed_call(account, keys, "POST", path + "/approve", &scope));
  return {};
}

Status<AccountError> disconnect_relay_client(Account& account, const std::filesystem::path& store_folder,
                                             std::string_view client_id) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys keys, account::require_device_keys(account));
  // The id is checked before the store folder is touched, so a malformed one changes nothing
  // there.
  TQ_ASSIGN_OR_RETURN(const std::string path, client_path(client_id));
  // Shut out here first, so a request that fails still leaves it unable to
  // reach anything on this computer.
  TQ_TRY(shut_out(store_folder, client_id));
  TQ_TRY(account::signed_call(account, keys, "DELETE", path));
  return {};
}

Result<int64_t, AccountError> stop_relay_sharing(Account& account, const std::filesystem::path& store_folder) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys keys, account::require_device_keys(account));
  // Taken back before the request, so if the service can't be reached the error is returned with
  // the local permissions already gone.
  if (auto withdrawn = state::withdraw_every_relay_grant(store_folder); !withdrawn.ok()) {
    return make_err(AccountError::message("Couldn't take back the apps' permission to save on this computer: " +
                                          withdrawn.error().message()));
  }
  TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account, keys, "DELETE", "/v1/relay/opt-in"));
  // The count is only informative: when it is missing, not an integer or negative, the call still
  // succeeds and gives 0.
  const auto revoked = answer.is_object() ? account::integer_member<int64_t>(answer, "revoked") : std::nullopt;
  return revoked && *revoked >= 0 ? *revoked : 0;
}

}  // namespace tq::account_pages
