#include "studio/files_session.h"

#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/vault_keys.h"

namespace tq::studio {

Result<FilesSession, account::PremiumError> open_files_session(account::Account account) {
  TQ_ASSIGN_OR_RETURN(account::DeviceKeys device, account::require_device_keys(account));
  if (!account.state.account_id || account.state.account_id->empty()) {
    return make_err(account::PremiumError::message("Not signed in."));
  }
  TQ_ASSIGN_OR_RETURN(account::Roster roster, account::account_roster(account));
  const std::string device_id = device.fingerprint();
  if (!roster.is_active_device(device_id)) {
    return make_err(account::PremiumError::message("This computer isn't on the vault's roster, so it can't sync."));
  }
  TQ_ASSIGN_OR_RETURN(account::VaultKeysForSync keys, account::vault_keys_for_sync(account));
  TQ_ASSIGN_OR_RETURN(account::ApiClient client, account::account_client(account));
  std::string account_id = *account.state.account_id;
  sync_client::SyncIdentity identity{std::move(client), account_id, std::move(roster), std::move(device)};
  return FilesSession{std::move(account), std::move(identity), std::move(account_id), device_id,
                      std::move(keys.keys)};
}

}  // namespace tq::studio
