/*
 * Keeps small JSON files in the account's teams folder and works out which removals the org log
 * still lacks. Loading is forgiving: a missing, unreadable or malformed file gives an empty result
 * as a whole, not the part that could be read. Loads and saves that take an organisation id check
 * it before it becomes part of a file name. Saving goes through one function that restricts the
 * folder and replaces the file atomically. The removal list touches no file and only compares the
 * service's detail with the log state.
 */
#include "sync_team/team_files.h"

#include <sys/stat.h>

#include <limits>
#include <set>

#include "account/ids.h"
#include "account/teams_folder.h"
#include "base/atomic_file.h"
#include "records/json/json_strict_value.h"

namespace tq::sync_team {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The reason for a failure is dropped, so callers can't tell a missing file from an unreadable
// one.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

fs::path omitted_path(const account::Account& account) {
  return account::teams_folder(account.folder) / "omitted.json";
}

fs::path seen_positions_path(const fs::path& account_folder, std::string_view org_id) {
  return account::teams_folder(account_folder) / (std::string(org_id) + ".seen.json");
}

}  // namespace

// Puts the id into the file name as it is, so callers must have checked it first.
fs::path team_state_path(const fs::path& account_folder, std::string_view org_id) {
  return account::teams_folder(account_folder) / (std::string(org_id) + ".removals.json");
}

RemovalWatches load_team_state(const account::Account& account, std::string_view org_id) {
  // A bad id loads as empty here, while the matching save reports an error.
  if (!account::is_valid_ulid(org_id)) return {};
  const auto text = read_text(team_state_path(account.folder, org_id));
  if (!text) return {};
  auto watches = state::read_removal_watches_json(*text);
  if (!watches.ok()) return {};
  return std::move(watches).value();
}

Status<AccountError> save_team_state(const fs::path& path, const Json& value) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A folder that already exists sets no error, so this is reached only when it really couldn't be
  // made.
  if (ec) return make_err(AccountError::state(path.parent_path().string() + ": " + ec.message()));
  ::chmod(path.parent_path().c_str(), 0700);
  base::AtomicWriteOptions options;
  options.mode = 0600;  // "<file>.tmp": only the sync thread writes here
  auto written = base::write_file_atomic(path, value.dump(), options);
  if (!written.ok()) return make_err(AccountError::state(written.error().message()));
  return {};
}

Status<AccountError> save_team_state_for(const account::Account& account, std::string_view org_id,
                                         const RemovalWatches& watches) {
  TQ_TRY(account::check_org_id(org_id));
  // std::map keeps the partitions in ascending byte order, as the file wants.
  Json value = Json::object();
  for (const auto& [partition, watch] : watches) value[partition] = watch.to_value();
  return save_team_state(team_state_path(account.folder, org_id), value);
}

SeenPositions load_seen_positions(const account::Account& account, std::string_view org_id) {
  if (!account::is_valid_ulid(org_id)) return {};
  const auto text = read_text(seen_positions_path(account.folder, org_id));
  if (!text) return {};
  auto value = records::json::read_strict_json_value(*text);
  if (!value.ok() || !value->is_object()) return {};
  SeenPositions seen;
  for (const auto& [partition, item] : value->items()) {
    // One bad item discards the whole file. The pull then knows no earlier position and starts its
    // org position from 0.
    if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[1].is_number_integer() ||
        !item[2].is_number_integer()) {
      return {};
    }
    // The order is first hash, sequence, org position, and must stay the same as in
    // save_seen_positions.
    seen[partition] = SeenPosition{item[0].get<std::string>(), item[1].get<int64_t>(), item[2].get<int64_t>()};
  }
  return seen;
}

Status<AccountError> save_seen_positions(const account::Account& account, std::string_view org_id,
                                         const SeenPositions& seen) {
  TQ_TRY(account::check_org_id(org_id));
  Json value = Json::object();
  for (const auto& [partition, at] : seen) value[partition] = Json::array({at.first_hash, at.seq, at.org_seq});
  return save_team_state(seen_positions_path(account.folder, org_id), value);
}

OmittedCounts load_omitted_teams(const account::Account& account) {
  const auto text = read_text(omitted_path(account));
  if (!text) return {};
  auto value = records::json::read_strict_json_value(*text);
  if (!value.ok() || !value->is_object()) return {};
  OmittedCounts counts;
  for (const auto& [partition, count] : value->items()) {
    // The range is checked before narrowing: 4294967295 is accepted, while 4294967296 would wrap
    // to 0 and makes the whole file read as empty instead.
    if (!count.is_number_unsigned() || count.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return {};
    counts[partition] = count.get<uint32_t>();
  }
  return counts;
}

Status<AccountError> save_omitted_teams(const account::Account& account, const OmittedCounts& counts) {
  const fs::path path = omitted_path(account);
  std::error_code ec;
  // With nothing to record and no file, none is created. An existing file is still overwritten
  // with an empty object, or its old counts would be loaded again.
  if (counts.empty() && !fs::exists(path, ec)) return {};
  Json value = Json::object();
  for (const auto& [partition, count] : counts) value[partition] = count;
  return save_team_state(path, value);
}

// Lists what the service reports as removed or revoked but the log state still shows as present.
// The result is empty unless this account is a member with a managing role.
std::vector<PendingRemoval> list_pending_removals(const account::OrgState& state, std::string_view account_id,
                                                  const Json& detail) {
  std::vector<PendingRemoval> out;
  const auto me = state.members.find(std::string(account_id));
  if (me == state.members.end() || !account::is_managing_role(me->second.role)) return out;
  const size_t owners = state.owner_count();
  const bool i_own = me->second.role == "owner";

  std::set<std::string> removed;
  const Json* listed = detail.is_object() && detail.contains("removed") ? &detail["removed"] : nullptr;
  if (listed && listed->is_array()) {
    for (const Json& item : *listed) {
      if (!item.is_object() || !item.contains("account") || !item["account"].is_string()) continue;
      const std::string who = item["account"].get<std::string>();
      const auto member = state.members.find(who);
      // Skips accounts the log doesn't know or already has as removed, and this account itself.
      if (member == state.members.end() || member->second.role == "removed" || who == account_id) continue;
      // An owner is listed only when this account is an owner too and the log has at least two.
      // With a single owner, or for a manager who isn't one, the item is skipped.
      if (member->second.role == "owner" && !(owners >= 2 && i_own)) continue;
      // No partition id means removal from the whole organisation; the entries made below name one
      // partition.
      out.push_back(PendingRemoval{who, std::nullopt});
      removed.insert(who);
    }
  }
  const Json* partitions = detail.is_object() && detail.contains("partitions") ? &detail["partitions"] : nullptr;
  if (!partitions || !partitions->is_array()) return out;
  for (const Json& partition : *partitions) {
    if (!partition.is_object() || !partition.contains("id") || !partition["id"].is_string()) continue;
    const std::string id = partition["id"].get<std::string>();
    if (!partition.contains("grants") || !partition["grants"].is_array()) continue;
    for (const Json& grant : partition["grants"]) {
      if (!grant.is_object() || !grant.contains("account") || !grant["account"].is_string()) continue;
      if (!grant.contains("access") || grant["access"] != "revoked") continue;
      const std::string who = grant["account"].get<std::string>();
      // Someone already listed for full removal needs no entry per partition, and access that the
      // log already gives as "none" has nothing left to revoke.
      if (removed.contains(who) || state.access_for(id, who) == "none") continue;
      out.push_back(PendingRemoval{who, id});
    }
  }
  return out;
}

}  // namespace tq::sync_team
