#include "studio/files_session.h"

#include "account/roster_fetch.h"
#include "account/vault_keys.h"

namespace tq::studio {

Result<FilesSession, account::PremiumError> open_files_session(account::Account account) {
  auto device = account::require_device_keys(account);
  if (!device.ok()) return make_err(std::move(device).error());
  if (!account.state.account_id || account.state.account_id->empty()) {
    return make_err(account::PremiumError::message("Not signed in."));
  }
  auto roster = account::account_roster(account);
  if (!roster.ok()) return make_err(std::move(roster).error());
  const std::string device_id = device->fingerprint();
  if (!roster->is_active_device(device_id)) {
    return make_err(account::PremiumError::message("This computer isn't on the vault's roster, so it can't sync."));
  }
  auto keys = account::vault_keys_for_sync(account);
  if (!keys.ok()) return make_err(std::move(keys).error());
  std::string account_id = *account.state.account_id;
  std::vector<account::VaultKey> vault_keys = std::move(keys->keys);
  return FilesSession{std::move(account), std::move(device).value(), std::move(roster).value(), std::move(account_id),
                      device_id, std::move(vault_keys)};
}

}  // namespace tq::studio
