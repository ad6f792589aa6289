// Trusting a shared partition's log. An entry is accepted only when it
// continues the history this computer holds, names an organisation log
// position this computer verified (never older than the entry before's),
// was written by an account with write access to the partition at that
// position (and, when it came after this computer had seen its author
// lose write access, dated after that loss), under the key version the log had in force there and that no
// one who lost access since still knew, by a device on the author's
// verified roster at the roster position it names (never an older one than
// the author's earlier entries), with a good signature and the hash the
// service recorded; on request its batch is downloaded, matched to its
// signed digest and opened under the partition key, and must name the
// entry's author and key. Also the proof that the service's log from entry
// 1 reaches a position, the verdict on whether the service's history
// continues the shared cursor, and the cursor's binding and restart. Runs on
// the sync thread; reads the network through signed calls and storage
// downloads, and changes nothing stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/member_roster.h"
#include "account/org_log.h"
#include "base/result.h"
#include "crypto/sha256.h"
#include "records/sync_records.h"
#include "state/sync_meta.h"
#include "sync_frames/sync_entry.h"
#include "sync_team/partition_keys.h"

namespace tq::sync_team {

// The point the next entry must continue.
struct SharedChain {
  crypto::Digest32 head_hash{};
  int64_t seq = 0;
  int64_t org_position = 0;
  // The org log position this computer already held when it last read to
  // the history's end at or before `seq` (0 when unknown): the next entry
  // was appended after that position stood.
  int64_t seen_org_position = 0;
};

// Author account to the highest author_roster_seq accepted from it.
using AuthorRosters = std::map<std::string, int64_t>;

// Without download the checks all run and no ops come back.
Result<std::vector<records::SyncOp>, AccountError> check_shared_entry(
    account::Account& account, std::string_view org_id, std::string_view partition_id,
    const account::OrgState& state, account::OrgContext& context, const SharedChain& chain,
    const AuthorRosters& authors, const sync_frames::SharedEntry& entry, const nlohmann::ordered_json& row,
    bool download, const PartitionKeys& keys);

void note_author_roster(AuthorRosters& authors, const sync_frames::SharedEntry& entry);

struct HistoryProof {
  std::string first_hash;  // base64url
  std::string head_hash;   // base64url
  int64_t first_org_position = 0;
};

// Re-reads the log from entry 1 to `target` (at least 1) and checks every
// entry without downloading; `state` is replaced when an entry names a
// newer organisation log.
Result<HistoryProof, AccountError> fetch_shared_entries(account::Account& account, std::string_view org_id,
                                                        std::string_view partition_id, account::OrgState& state,
                                                        account::OrgContext& context, int64_t target);

struct SharedHistoryVerdict {
  enum class Kind { kContinue, kRestart, kAdoptFirstHash };
  Kind kind = Kind::kContinue;
  std::string first_hash;  // kAdoptFirstHash
};

Result<SharedHistoryVerdict, AccountError> fetch_new_shared_entries(
    account::Account& account, std::string_view org_id, std::string_view partition_id, account::OrgState& state,
    account::OrgContext& context, const state::SyncCursorMeta& cursor, int64_t head_seq,
    std::string_view first_hash);

// "<org>/<partition>": the text a shared cursor is bound to.
std::string shared_binding(std::string_view org_id, std::string_view partition_id);
// The stored cursor when bound to this org and partition, else a fresh one;
// with the partition's seeded flag (false without a SharedMeta).
std::pair<state::SyncCursorMeta, bool> shared_cursor_for(const std::optional<state::SharedMeta>& meta,
                                                         std::string_view org_id, std::string_view partition_id);
// The cursor for a history that starts over: the old first hash retired
// (the newest 32 kept) and the floor for a new entry 1 raised.
state::SyncCursorMeta restart_shared_cursor(const state::SyncCursorMeta& cursor);

// "The server is offering an older shared history than this computer has
// seen. Not using it."
AccountError older_shared_history();
// The 32 bytes a cursor's hash text names (zeros when it names none).
crypto::Digest32 cursor_head_hash(const state::SyncCursorMeta& cursor);

}  // namespace tq::sync_team
