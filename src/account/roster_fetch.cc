#include "account/roster_fetch.h"

#include "account/service_call.h"
#include "account/vault_receive.h"

namespace tq::account {

using Json = nlohmann::ordered_json;

Result<std::vector<RosterLogEntry>, AccountError> fetch_roster_entries(const Account& account,
                                                                       const DeviceKeys& keys) {
  TQ_ASSIGN_OR_RETURN(const Json answer, signed_call(account, keys, "GET", "/v1/roster?after=0"));
  auto entries = roster_entries_of_answer(answer);
  if (!entries.ok()) return make_err(AccountError::message(std::move(entries).error()));
  return std::move(entries).value();
}

Result<Roster, AccountError> account_roster(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_TRY(account.require_account_id());
  // A rotation made elsewhere since this computer's last round puts a
  // version in the log that its keys cannot check: it takes the newer
  // versions first, through the endorsements of the ones it holds. A
  // computer waiting for approval has none of its own to take them with.
  if (account.state.vault_key_version > 0 && !awaits_approval(account.state)) {
    TQ_TRY(ensure_current_vault_key(account));
  }
  TQ_ASSIGN_OR_RETURN(const std::vector<RosterLogEntry> entries, fetch_roster_entries(account, keys));
  return verify_account_roster(account, entries);
}

Result<Roster, AccountError> refresh_roster(Account& account) {
  TQ_ASSIGN_OR_RETURN(Roster roster, account_roster(account));
  TQ_TRY(record_roster_head(account, roster));
  return roster;
}

}  // namespace tq::account
