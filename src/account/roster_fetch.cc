#include "account/roster_fetch.h"

#include "account/service_call.h"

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
  TQ_ASSIGN_OR_RETURN(const std::vector<RosterLogEntry> entries, fetch_roster_entries(account, keys));
  return verify_account_roster(account, entries);
}

Result<Roster, AccountError> refresh_roster(Account& account) {
  TQ_ASSIGN_OR_RETURN(Roster roster, account_roster(account));
  TQ_TRY(record_roster_head(account, roster));
  return roster;
}

}  // namespace tq::account
