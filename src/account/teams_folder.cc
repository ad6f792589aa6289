/*
 * Keeps a local copy of each organisation's log and extends it from the service. fetch_org_log
 * replays the cached entries to rebuild the state, downloads what follows, checks each new entry
 * against its author's roster and then saves the longer log. append_org_log signs one entry on top
 * of a state the caller supplies, sends it, and adds it to the cache if it fits directly at the
 * end. The file is replaced whole on each save, and entries go into it only once they were
 * verified or signed here.
 */
#include "account/teams_folder.h"

#include <sys/stat.h>

#include "account/device_keys.h"
#include "account/ids.h"
#include "account/service_call.h"
#include "account/vault_keys.h"
#include "account/wire_fields.h"
#include "base/atomic_file.h"
#include "records/json/json_read.h"

namespace tq::account {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Status<AccountError> check_org_id(std::string_view org_id) {
  if (!is_valid_ulid(org_id)) {
    return make_err(AccountError::message("The organization id from the server is malformed."));
  }
  return {};
}

fs::path teams_folder(const fs::path& account_folder) { return account_folder / "teams"; }

// Puts org_id into the file name unchecked, so the callers here run the ULID check first.
fs::path teams_file_path(const fs::path& account_folder, std::string_view org_id) {
  return teams_folder(account_folder) / (std::string(org_id) + ".json");
}

// A bad id, an unreadable file or JSON of the wrong shape gives an empty list instead of an error;
// fetch_org_log then starts again from entry 0. Single elements that do not parse are skipped.
std::vector<OrgLogEntry> load_org_log_cache(const fs::path& account_folder, std::string_view org_id) {
  std::vector<OrgLogEntry> out;
  if (!is_valid_ulid(org_id)) return out;
  auto text = base::read_file(teams_file_path(account_folder, org_id));
  if (!text.ok()) return out;
  auto value = records::json::read_json_value(*text);
  if (!value.ok() || !value->is_object()) return out;
  const auto entries = value->find("entries");
  if (entries == value->end() || !entries->is_array()) return out;
  for (const auto& element : *entries) {
    if (auto entry = parse_org_entry(element)) out.push_back(std::move(*entry));
  }
  return out;
}

Status<AccountError> save_team_file(const fs::path& account_folder, std::string_view org_id,
                                    const std::vector<OrgLogEntry>& entries) {
  TQ_TRY(check_org_id(org_id));
  const fs::path folder = teams_folder(account_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return make_err(AccountError::state(folder.string() + ": " + ec.message()));
  ::chmod(folder.c_str(), 0700);
  Json cache = Json::object();
  cache["org"] = std::string(org_id);
  Json list = Json::array();
  for (const OrgLogEntry& entry : entries) list.push_back(org_entry_cache_json(entry));
  cache["entries"] = std::move(list);
  base::AtomicWriteOptions options;
  options.mode = 0600;
  options.unique_temporary = true;  // several programs may save one organisation at once
  auto written = base::write_file_atomic(teams_file_path(account_folder, org_id), cache.dump(), options);
  if (!written.ok()) return make_err(AccountError::state(written.error().message()));
  return {};
}

// Removal is best effort: an id that is not a ULID does nothing, and file system errors are
// dropped.
void delete_team_file(const Account& account, std::string_view org_id) {
  if (!is_valid_ulid(org_id)) return;
  std::error_code ec;
  fs::remove(teams_file_path(account.folder, org_id), ec);
}

Result<OrgState, AccountError> fetch_org_log(Account& account, std::string_view org_id, OrgContext& context,
                                             const OrgLogLimits& limits) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_TRY(check_org_id(org_id));
  std::vector<OrgLogEntry> entries = load_org_log_cache(account.folder, org_id);
  OrgState state;
  for (const OrgLogEntry& entry : entries) {
    // Cached entries are replayed with no author key and a final false, where received ones get
    // the key lookup and true: these were verified or signed before they were saved.
    auto applied = replay_org_log(state, org_id, entry, std::nullopt, false);
    if (!applied.ok()) {
      return make_err(AccountError::state("cached org log entry " + std::to_string(entry.seq) +
                                          " no longer replays: " + applied.error()));
    }
  }

  // Fixed before paging starts, because the position asked for is this plus the number received:
  // with 40 verified and 100 received, the next page is requested with after=140.
  const int64_t verified = state.seq;
  std::vector<OrgLogEntry> received;
  // Reaching either limit is not an error: what has arrived is still verified and saved, and a
  // later call continues from there.
  for (int page = 0; page < limits.pages && received.size() < limits.entries; ++page) {
    const std::string path = "/v1/orgs/" + url_segment(org_id) + "/log?after=" +
                             std::to_string(verified + static_cast<int64_t>(received.size()));
    TQ_ASSIGN_OR_RETURN(const Json answer, signed_call(account, keys, "GET", path));
    auto page_entries = collect_org_entries(answer);
    if (!page_entries.ok()) return make_err(AccountError::message(std::move(page_entries).error()));
    const int64_t head_seq = integer_member<int64_t>(answer, "head_seq").value_or(0);
    // A missing head_seq counts as 0, so once anything is verified an answer without it is refused
    // as well.
    if (head_seq < verified) {
      return make_err(AccountError::message(
          "The server's organization log is shorter than the one this computer verified. Not trusting it."));
    }
    if (page_entries->empty()) break;
    for (OrgLogEntry& entry : *page_entries) {
      if (received.size() >= limits.entries) break;
      received.push_back(std::move(entry));
    }
    if (verified + static_cast<int64_t>(received.size()) >= head_seq) break;
  }

  // Any failure in this loop returns before the save below, so the cache file keeps its earlier
  // content.
  for (OrgLogEntry& entry : received) {
    // The author is looked up in the state as it stands before this entry, so entries must be
    // applied one by one: an entry can depend on a membership change just ahead of it.
    const auto identity = state.author_identity(entry);
    if (!identity) {
      return make_err(AccountError::message("Org log entry " + std::to_string(entry.seq) +
                                            " is by someone who isn't a member."));
    }
    TQ_ASSIGN_OR_RETURN(const MemberRoster* author, context.member_roster(account, org_id, entry.author, *identity));
    // Stays empty when the author's roster has no key for that version; the decision is then left
    // to replay_org_log.
    std::optional<PublicKey32> key;
    if (const auto it = author->roster.vault_auth_keys.find(entry.author_key_version);
        it != author->roster.vault_auth_keys.end()) {
      key = it->second;
    }
    auto applied = replay_org_log(state, org_id, entry, key, true);
    if (!applied.ok()) {
      return make_err(AccountError::message("Org log entry " + std::to_string(entry.seq) + " doesn't verify (" +
                                            applied.error() +
                                            "). The server may be showing a different history; not trusting it."));
    }
    entries.push_back(std::move(entry));
  }
  TQ_TRY(save_team_file(account.folder, org_id, entries));
  return state;
}

Result<Json, AccountError> append_org_log(Account& account, std::string_view org_id, const OrgState& state,
                                          std::string kind, std::string payload,
                                          const std::optional<std::string>& partition_name) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  TQ_TRY(check_org_id(org_id));
  TQ_ASSIGN_OR_RETURN(const VaultKeyMap vault_keys, load_vault_keys(account));
  if (vault_keys.empty()) return make_err(AccountError::message("This computer holds no vault key."));
  const VaultKey newest{vault_keys.rbegin()->second, vault_keys.rbegin()->first};
  // The entry takes the next number and names the current head, so state must match the service's
  // log. It is not advanced here: a second append with the same state would reuse the number.
  const OrgLogEntry entry = sign_org_entry(org_id, state.seq + 1, state.head, std::move(kind), std::move(account_id),
                                           std::move(payload), newest);
  const Json body = org_entry_json(entry, partition_name);
  const std::string path = "/v1/orgs/" + url_segment(org_id) + "/log";
  TQ_ASSIGN_OR_RETURN(Json answer, signed_call(account, keys, "POST", path, &body));
  std::vector<OrgLogEntry> cached = load_org_log_cache(account.folder, org_id);
  const int64_t last = cached.empty() ? 0 : cached.back().seq;
  // Only a direct successor is cached, to keep the file free of gaps. With 7 as the last cached
  // entry, 8 is added; with 6 it is left out, and a later fetch_org_log asks for everything after
  // 6.
  if (entry.seq == last + 1) {
    cached.push_back(entry);
    TQ_TRY(save_team_file(account.folder, org_id, cached));
  }
  return answer;
}

}  // namespace tq::account
