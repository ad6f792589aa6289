// Getting back into the vault without another computer's approval: with
// the recovery phrase (every vault key version opened from the recovery
// blobs the service keeps, the key chain and the roster log checked against
// the phrase, then a "recover" roster entry signed by the phrase's recovery
// signing key), or, for a computer that still holds the current vault key
// of a vault with no active device left, by rejoining (a "rejoin" entry
// signed by that key). Every check runs before the one request that
// changes the service. A typed phrase is read by normalize_phrase, so the
// numbered layout and the saved file are accepted as they stand. Touches
// the network, the key store (the
// vault key map under account.lock, the recovery public key) and
// account.json; the phrase and opened keys are wiped.
#pragma once

#include <string>
#include <string_view>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"

namespace tq::account_pages {

using account::Account;
using account::AccountError;

Status<AccountError> recover_with_phrase(Account& account, std::string_view typed_phrase);
Status<AccountError> rejoin_vault(Account& account);

}  // namespace tq::account_pages
