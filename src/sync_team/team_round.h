// The two entry points of organisation sharing, both run on the sync
// thread: the team round (sync_teams), which the personal round calls before
// its own stream and which runs again right after a share, and sharing one
// local partition with an organisation (share_partition). The team round
// lists the account's organisations, refreshes each active one's verified
// log and detail, hands every partition this account can reach to the
// shared-partition pass, and unshares here a shared partition that two
// listings in a row left out. One organisation's or partition's failure is a
// line of the report; the round goes on. The store is held only for short
// steps, never across a request.
#pragma once

#include <string>
#include <string_view>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"
#include "engine/shared_store.h"
#include "state/sync_reports.h"

namespace tq::sync_team {

using account::AccountError;

// A shared partition left out by this many listings in a row stops being
// shared on this computer.
inline constexpr uint32_t kOmittedRoundsToUnshare = 2;

Result<state::TeamReport, AccountError> sync_teams(account::Account& account, engine::SharedStore& shared);

// `partition` is an active partition's id text or display name; its name
// goes to the organisation log with a new partition entry.
Status<AccountError> share_partition(account::Account& account, engine::SharedStore& shared, std::string_view org_id,
                                     std::string_view partition, const std::string& partition_name);

}  // namespace tq::sync_team
