/*
 * Builds a session in two stages: first the account's id, device id and vault keys, then the
 * fetched roster, the check of this computer against it, and the service client. Each stage takes
 * its input by value and moves it into the result, and the first failure ends the chain.
 */
#include "studio/files_session.h"

#include "account/roster_fetch.h"
#include "account/device_keys.h"
#include "account/service_call.h"
#include "account/vault_keys.h"

namespace tq::studio {

Result<FilesAccount, account::AccountError> open_files_account(account::Account account) {
  TQ_ASSIGN_OR_RETURN(account::VaultKeysForSync keys, account::vault_keys_for_sync(account));
  // Taken before `account` is moved into the result. A failed fingerprint becomes an empty id
  // here, whereas connect_files_session insists on the device keys.
  std::string device_id = account::device_fingerprint(account).value_or("");
  return FilesAccount{std::move(account), std::move(keys.account_id), std::move(device_id), std::move(keys.keys)};
}

Result<FilesSession, account::AccountError> connect_files_session(FilesAccount files) {
  TQ_ASSIGN_OR_RETURN(account::DeviceKeys device, account::require_device_keys(files.account));
  TQ_ASSIGN_OR_RETURN(account::Roster roster, account::account_roster(files.account));
  // Read now because `device` is moved into the identity below, and the session needs the id as
  // well.
  const std::string device_id = device.fingerprint();
  if (!roster.is_active_device(device_id)) {
    return make_err(account::AccountError::message("This computer isn't on the vault's roster, so it can't sync."));
  }
  TQ_ASSIGN_OR_RETURN(account::ApiClient client, account::account_client(files.account));
  // The account id is copied here, as the session built next takes the original by move.
  sync_client::SyncIdentity identity{std::move(client), files.account_id, std::move(roster), std::move(device)};
  return FilesSession{std::move(files.account), std::move(identity), std::move(files.account_id), device_id,
                      std::move(files.vault_keys)};
}

Result<FilesSession, account::AccountError> open_files_session(account::Account account) {
  // The keys themselves are not kept, since connect_files_session reads them again. Without this
  // line a computer lacking both enrolment and vault keys would report the vault keys first.
  TQ_TRY(account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(FilesAccount files, open_files_account(std::move(account)));
  return connect_files_session(std::move(files));
}

}  // namespace tq::studio
