// Changes of who belongs to an organisation and who reaches its shared
// partitions, each one signed entry of the organisation's log: approving a
// member or changing its role (removal included), signing the removals the
// service reports, and granting or withdrawing one account's access to one
// partition. The service's answers only say what to record and give a new
// member's identity; every replay trusts the log alone. Every field is
// checked before anything is signed, so no entry is recorded that every
// replay would refuse. Touches the network, the key store (read) and the
// teams folder.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/org_log.h"
#include "base/result.h"

namespace tq::account_pages {

using account::Account;
using account::AccountError;

struct OrgRemovalAction {
  std::string account;
  std::optional<std::string> partition;  // none: the member itself

  bool operator==(const OrgRemovalAction&) const = default;
};

// A member entry checked and ready to sign: the state it follows, the
// member's pinned identity (its roster verified against it) and the six
// team words both sides compare before it is recorded.
struct PreparedMember {
  std::string org_id;
  std::string member;
  std::string role;
  account::OrgState state;
  account::Digest32 identity{};
  std::array<std::string, 6> team_words;
};
Result<PreparedMember, AccountError> prepare_org_member(Account& account, std::string_view org_id,
                                                        std::string_view member, std::string_view role);
Status<AccountError> commit_org_member(Account& account, const PreparedMember& prepared);
// Both at once; the member's six team words.
Result<std::array<std::string, 6>, AccountError> record_org_member(Account& account, std::string_view org_id,
                                                                   std::string_view member, std::string_view role);
// The number of entries recorded.
Result<int, AccountError> confirm_org_removals(Account& account, std::string_view org_id);
// The grants the service shows withdrawn ("access" "revoked") that the
// verified state still gives: account and partition, in answer order.
std::vector<OrgRemovalAction> revoked_grants_still_held(const account::OrgState& state,
                                                        const nlohmann::ordered_json& detail);
std::vector<OrgRemovalAction> plan_org_removals(const account::OrgState& state, std::string_view self,
                                                const nlohmann::ordered_json& detail);
Status<AccountError> grant_org_access(Account& account, std::string_view org_id, std::string_view partition,
                                      std::string_view member, std::string_view access);

}  // namespace tq::account_pages
