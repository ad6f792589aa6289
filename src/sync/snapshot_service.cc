// The snapshot operations' account service over an opened Account: signed
// calls with this computer's device keys, storage downloads under the
// transfer address rules, and the key and roster refreshes of the account
// layer.
#include <memory>

#include "account/device_keys.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/vault_keys.h"
#include "account/vault_receive.h"
#include "sync/snapshots.h"
#include "sync_frames/batch_download.h"

namespace tq::sync {

Result<SnapshotService, AccountError> account_snapshot_service(account::Account& account) {
  TQ_ASSIGN_OR_RETURN(account::DeviceKeys loaded, account::require_device_keys(account));
  auto keys = std::make_shared<account::DeviceKeys>(std::move(loaded));
  account::Account* signed_in = &account;
  SnapshotService service;
  service.call = [signed_in, keys](std::string_view method, std::string_view path,
                                   const Json* body) -> Result<Json, AccountError> {
    return account::signed_call(*signed_in, *keys, method, path, body);
  };
  service.fetch = [](std::string_view url, int64_t length) { return sync_frames::download_batch(url, length); };
  service.refresh_keys = [signed_in]() -> Result<RestoreKeys, AccountError> {
    TQ_TRY(account::receive_vault_keys(*signed_in));
    TQ_ASSIGN_OR_RETURN(account::Roster roster, account::refresh_roster(*signed_in));
    TQ_ASSIGN_OR_RETURN(account::VaultKeyMap vaults, account::load_vault_keys(*signed_in));
    return RestoreKeys{std::move(roster), std::move(vaults)};
  };
  service.verify_log = [signed_in](const RestoreKeys& keys,
                                   int64_t target) -> Result<sync_frames::VerifiedHistory, AccountError> {
    TQ_ASSIGN_OR_RETURN(std::string account_id, signed_in->require_account_id());
    return sync_frames::fetch_sync_entries(*signed_in, account_id, keys.roster, keys.vault_keys, target);
  };
  return service;
}

}  // namespace tq::sync
