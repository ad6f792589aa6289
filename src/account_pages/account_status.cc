/*
 * Sends the two signed requests that bring the local account in line with the service: a ping,
 * whose reported device state is stored, and a check whether the vault key is due for rotation.
 * Both obtain the device keys first and return that error before any request is made.
 */
#include "account_pages/account_status.h"

#include "account/device_keys.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/vault_rotate.h"
#include "base/version.h"

namespace tq::account_pages {

using account::AccountError;
using nlohmann::ordered_json;

Result<ordered_json, AccountError> ping_account_service(account::Account& account) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys keys, account::require_device_keys(account));
  const ordered_json body = {{"engine_version", kProductVersion}};
  TQ_ASSIGN_OR_RETURN(ordered_json answer, account::signed_call(account, keys, "POST", "/v1/ping", &body));
  if (answer.is_object()) {
    auto it = answer.find("device_state");
    if (it != answer.end() && it->is_string()) {
      const std::string reported = it->get<std::string>();
      const bool keep_active = reported == "pending" && account.state.device_state == "active";
      if (!keep_active) account.state.device_state = reported;
    }
  }
  // Runs also when the answer held no usable state. A failed save fails the ping, and the caller
  // then gets the error in place of the service's answer.
  TQ_TRY(account::save_account(account));
  return answer;
}

Result<std::optional<int32_t>, AccountError> refresh_vault_keys(account::Account& account) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const ordered_json wrapped, account::signed_call(account, keys, "GET", "/v1/keys/wrapped"));
  bool rotate = false;
  if (wrapped.is_object()) {
    auto it = wrapped.find("rotation_required");
    rotate = it != wrapped.end() && it->is_boolean() && it->get<bool>();
  }
  // The roster is refreshed just when the service did not ask for a rotation itself; an error from
  // the refresh ends the call before any rotation.
  if (!rotate) {
    TQ_ASSIGN_OR_RETURN(const account::Roster roster, account::refresh_roster(account));
    rotate = roster.removal_pending;
  }
  if (!rotate) return std::optional<int32_t>();
  TQ_ASSIGN_OR_RETURN(const int32_t version, account::rotate_vault_key(account));
  return std::optional<int32_t>(version);
}

}  // namespace tq::account_pages
