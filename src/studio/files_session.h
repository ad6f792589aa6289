// The account session every project-file request goes out through: the
// opened account (for the block service's signed calls), the identity the
// sync client's project stream is read and written with (the service
// client, the account id, the account's verified roster, which vouches for
// the computers whose project entries are read, and this computer's device
// keys) and the vault keys. Reading it touches the account folder;
// requests touch the network only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/key_derivation.h"
#include "account/premium_error.h"
#include "base/result.h"
#include "sync_client/files_stream.h"

namespace tq::studio {

struct FilesSession {
  account::Account account;
  sync_client::SyncIdentity identity;
  std::string account_id;
  std::string device_id;
  std::vector<account::VaultKey> vault_keys;  // ascending by version
};

// "This computer is not enrolled. Sign in first.", "Not signed in.", "This
// computer isn't on the vault's roster, so it can't sync." or the key
// store's, roster's or service address's failure.
Result<FilesSession, account::PremiumError> open_files_session(account::Account account);

}  // namespace tq::studio
