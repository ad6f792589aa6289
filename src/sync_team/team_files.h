// What the organisation passes keep between rounds in the account folder's
// teams folder, besides the verified organisation logs: per organisation
// the removal watches of its shared partitions (<org>.removals.json) and
// how far this computer had read each partition's history when it last
// reached its end (<org>.seen.json), and how many organisation listings in a row left out each shared partition
// (omitted.json). Loading never fails: a missing or damaged file reads as
// empty, which only restarts a watch or a count. Each save replaces the file
// whole (owner-only, through "<file>.tmp", renamed), so a failed
// save leaves the previous file. Also the removals an owner or admin still
// has to put on the organisation log. Touches only those files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/org_log.h"
#include "base/result.h"
#include "state/sync_batch.h"

namespace tq::sync_team {

using account::AccountError;
using state::RemovalWatch;

using RemovalWatches = std::map<std::string, RemovalWatch>;  // by partition id
using OmittedCounts = std::map<std::string, uint32_t>;       // by partition id

// <account folder>/teams/<org>.removals.json; the caller has checked the id.
std::filesystem::path team_state_path(const std::filesystem::path& account_folder, std::string_view org_id);

// Empty for an org id that is not a ULID, a missing, unreadable or invalid
// file.
RemovalWatches load_team_state(const account::Account& account, std::string_view org_id);
Status<AccountError> save_team_state_for(const account::Account& account, std::string_view org_id,
                                         const RemovalWatches& watches);
// The common writer: folders made owner-only, the value as compact JSON.
Status<AccountError> save_team_state(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The last time a pull reached the end of a partition's history: that
// history's first hash, the entry it had read up to, and the organisation
// log position this computer held before asking. Entries after `seq` of
// that history were appended later, when that log position already stood.
struct SeenPosition {
  std::string first_hash;
  int64_t seq = 0;
  int64_t org_seq = 0;
  bool operator==(const SeenPosition&) const = default;
};
using SeenPositions = std::map<std::string, SeenPosition>;  // by partition id

// Empty for an org id that is not a ULID, a missing, unreadable or invalid
// file (a lost record only gives up what it could refuse).
SeenPositions load_seen_positions(const account::Account& account, std::string_view org_id);
Status<AccountError> save_seen_positions(const account::Account& account, std::string_view org_id,
                                         const SeenPositions& seen);

OmittedCounts load_omitted_teams(const account::Account& account);
// An empty map with no file yet writes nothing.
Status<AccountError> save_omitted_teams(const account::Account& account, const OmittedCounts& counts);

struct PendingRemoval {
  std::string account;
  std::optional<std::string> partition;  // none: removal from the organisation
  bool operator==(const PendingRemoval&) const = default;
};

// The removals the service reports in the organisation's detail ("removed"
// members, "revoked" grants) that the verified log does not show yet; empty
// unless this account is an owner or admin there.
std::vector<PendingRemoval> list_pending_removals(const account::OrgState& state, std::string_view account_id,
                                                  const nlohmann::ordered_json& detail);

}  // namespace tq::sync_team
