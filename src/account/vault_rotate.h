// Rotating the vault key: the next version is made here, proved to the
// account service, wrapped to every active device of the verified roster
// and to the account's recovery key, and recorded as a "rotate" entry of the
// roster log. The new key stays in the key store only if the service takes
// the rotation. Touches the network, the key store (the vault key map under
// account.lock) and account.json.
#pragma once

#include "account/account.h"

namespace tq::account {

// The new version.
Result<int32_t, AccountError> rotate_vault_key(Account& account);

}  // namespace tq::account
