// The teams folder of the account folder ("teams") and the organisation
// logs kept there: per organisation, <org>.json holds the part of the log
// this computer has verified. fetch_org_log replays that copy, brings it up
// to date from the account service page by page (a bounded number of pages
// and entries per fetch, so a service cannot make it hold an unbounded log
// before anything is checked), verifies every new entry against its
// author's roster key and saves the longer copy; append_org_log signs a new
// entry with the account's newest vault key and sends it. Organisation ids
// are used in a path or a URL only when they are ULIDs. No lock: each file
// is replaced whole (a uniquely named temporary file, flushed, renamed, the
// folder flushed). Touches the teams folder, the network and the key store
// (read).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/api_client.h"
#include "account/member_roster.h"
#include "account/org_log.h"

namespace tq::account {

// A fetch stops asking for more after this many pages or entries; what came
// is verified and saved, and the next fetch goes on from there.
struct OrgLogLimits {
  int pages = 1000;
  size_t entries = 50'000;
};

std::filesystem::path teams_folder(const std::filesystem::path& account_folder);
// <account folder>/teams/<org>.json; the caller has checked the id.
std::filesystem::path teams_file_path(const std::filesystem::path& account_folder, std::string_view org_id);

// The cached entries in file order (a missing or unreadable file: none;
// elements that do not read are skipped).
std::vector<OrgLogEntry> load_org_log_cache(const std::filesystem::path& account_folder, std::string_view org_id);
Status<AccountError> save_team_file(const std::filesystem::path& account_folder, std::string_view org_id,
                                    const std::vector<OrgLogEntry>& entries);
// Removes <org>.json; failures (a missing file too) are ignored.
void delete_team_file(const Account& account, std::string_view org_id);

Result<OrgState, AccountError> fetch_org_log(Account& account, std::string_view org_id, OrgContext& context,
                                             const OrgLogLimits& limits = {});

// The service's answer to the append.
Result<nlohmann::ordered_json, AccountError> append_org_log(Account& account, std::string_view org_id, const OrgState& state,
                                          std::string kind, std::string payload,
                                          const std::optional<std::string>& partition_name = std::nullopt);

// "The organization id from the server is malformed." unless a ULID.
Status<AccountError> check_org_id(std::string_view org_id);

}  // namespace tq::account
