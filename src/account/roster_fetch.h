// The account's roster log from the account service, and the verified
// Roster every other part trusts: the whole log is fetched each time
// (GET /v1/roster?after=0, signed), replayed from its first entry with the
// vault keys this computer holds, and checked against the head it saw last
// time; refresh_roster then moves that seen head forward in account.json.
// Touches the network, the key store (the vault keys received) and
// account.json.
#pragma once

#include <vector>

#include "account/account.h"
#include "account/device_keys.h"
#include "account/roster.h"

namespace tq::account {

// The whole log; an answer without "entries" is the empty log.
Result<std::vector<RosterLogEntry>, AccountError> fetch_roster_entries(const Account& account,
                                                                       const DeviceKeys& keys);

// The signed-in account's verified roster, after taking any vault key
// version the account rotated to since this computer last did (so a
// computer behind a rotation elsewhere can still check the log); the stored
// head does not move.
Result<Roster, AccountError> account_roster(Account& account);

// account_roster, and the new head recorded in account.json when it moved.
Result<Roster, AccountError> refresh_roster(Account& account);

}  // namespace tq::account
