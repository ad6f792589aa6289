// The account session every project-file request goes out through: the
// opened account with its service client and key store, this computer's
// device keys, the account's verified roster (which vouches for the
// computers whose project entries are read) and the vault keys. Reading it
// touches the account folder; requests touch the network only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/device_keys.h"
#include "account/key_derivation.h"
#include "account/premium_error.h"
#include "account/roster.h"
#include "base/result.h"

namespace tq::studio {

struct FilesSession {
  account::Account account;
  account::DeviceKeys device;
  account::Roster roster;
  std::string account_id;
  std::string device_id;
  std::vector<account::VaultKey> vault_keys;  // ascending by version
};

// "This computer is not enrolled. Sign in first.", "Not signed in.", "This
// computer isn't on the vault's roster, so it can't sync." or the key
// store's or roster's failure.
Result<FilesSession, account::PremiumError> open_files_session(account::Account account);

}  // namespace tq::studio
