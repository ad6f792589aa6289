// What the Account page asks the account service each time it works out
// which screen to show: the ping that reports this device's state and the
// account's current vault version, and the refresh of the vault keys that
// rotates the key when the service or the verified roster says a removed
// device could still read it. Touches the network, account.json (the
// device state) and, through a rotation, the key store's vault key map.
#pragma once

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"

namespace tq::account_pages {

// POST /v1/ping with the program's version, signed with the device keys.
// The answer's "device_state" is recorded (a local "active" is kept when
// the service still says "pending": the other computer's approval may be
// newer than the service's view) and account.json saved. The answer itself
// is handed back; it may carry "vault_key_version".
Result<nlohmann::ordered_json, account::AccountError> ping_account_service(account::Account& account);

// GET /v1/keys/wrapped, then a rotation when its "rotation_required" is
// true or the refreshed roster holds a removal not yet followed by one. The
// new version, or none when no rotation was needed.
Result<std::optional<int32_t>, account::AccountError> refresh_vault_keys(account::Account& account);

}  // namespace tq::account_pages
