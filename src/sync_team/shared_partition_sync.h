// One shared partition's part of a team round: registering the partition
// in the store as shared (unless this computer keeps it out), holding,
// making or rotating its key, keeping its removal watch, wrapping the key to
// members who lack it, pulling the signed shared entries that are new since
// the cursor and applying their operations, pushing the partition's local
// changes as sealed batches with signed entries, and storing the cursor,
// the acknowledgement and the read-only mark. Each store step takes the
// store (the sync holder) from the sync thread and gives it back before the
// next request: no request to the service or to storage runs under it.
// What was stored before a failure stays.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/member_roster.h"
#include "account/org_log.h"
#include "base/result.h"
#include "engine/shared_store.h"
#include "state/sync_reports.h"

namespace tq::sync_team {

using account::AccountError;

// At most this many batches go up in one pass; the rest waits a round.
inline constexpr int kSharedBatchesPerPass = 20;
// At most this many journaled ids in one "ops" batch.
inline constexpr size_t kSharedOpsPerBatch = 2000;

struct SharedPartitionTask {
  std::string org_id;
  std::string partition_id;
  nlohmann::ordered_json item;  // the partition's object of the organisation detail
  bool writable = false;        // the round's judgement of this account's access
  std::set<std::string> grant_holders;  // active members with a read or write grant
};

// `state` is the pass's own copy, replaced whenever the log is fetched again.
Status<AccountError> sync_shared_partition(account::Account& account, engine::SharedStore& shared,
                                           const SharedPartitionTask& task, account::OrgState state,
                                           account::OrgContext& context, state::TeamReport& report);

}  // namespace tq::sync_team
