// The account session every project-file request goes out through: the
// opened account (for the block service's signed calls), the identity the
// sync client's project stream is read and written with (the service
// client, the account id, the account's verified roster, which vouches for
// the computers whose project entries are read, and this computer's device
// keys) and the vault keys. The account's own part is read from the
// account folder alone; only the roster, and the requests, need the
// network.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/account_error.h"
#include "account/key_derivation.h"
#include "base/result.h"
#include "sync_frames/files_stream.h"

namespace tq::studio {

// What this computer knows of the signed-in account without asking the
// service: enough to tell whether a project backup could be opened here.
struct FilesAccount {
  account::Account account;
  std::string account_id;
  std::string device_id;  // empty when this computer's device keys do not read
  std::vector<account::VaultKey> vault_keys;  // ascending by version, never empty
};

struct FilesSession {
  account::Account account;
  sync_client::SyncIdentity identity;
  std::string account_id;
  std::string device_id;
  std::vector<account::VaultKey> vault_keys;  // ascending by version
};

// "Not signed in.", "This computer holds no vault key. Sync keys first." or
// the key store's failure. Reads the account folder only.
Result<FilesAccount, account::AccountError> open_files_account(account::Account account);

// The account's roster fetched from the service and this computer checked
// on it: "This computer is not enrolled. Sign in first.", "This computer
// isn't on the vault's roster, so it can't sync." or the key store's,
// roster's or service address's failure.
Result<FilesSession, account::AccountError> connect_files_session(FilesAccount files);

// Both of the above, the missing enrolment reported first.
Result<FilesSession, account::AccountError> open_files_session(account::Account account);

}  // namespace tq::studio
