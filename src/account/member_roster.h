// Other members of an organisation as this computer may trust them: a
// member's roster log fetched from the account service, replayed from its
// first entry under the member's own vault authentication keys, accepted
// only when its first entry hash is the identity the organisation log
// pinned for the member, with the member's share keys whose signatures
// verify under those keys. OrgContext caches them for one pass over the
// account's organisations. Touches the network and the key store (read).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "account/account.h"
#include "account/org_log.h"
#include "account/roster.h"

namespace tq::account {

struct MemberRoster {
  std::string account;
  Roster roster;
  Digest32 identity{};
  std::map<int32_t, PublicKey32> share_keys;  // by vault key version
};

// Context, account id, key version, share_pub (base64url).
std::string share_key_signing_text(std::string_view account_id, int32_t key_version, const PublicKey32& share_pub);

// The member's roster replayed from an empty one: version 1 is the given
// key, a "rotate" entry vouches for the version it introduces, later
// entries use what the roster has recorded. "roster log entry N is invalid:
// <refusal>" at the first refused entry.
Result<Roster, std::string> verify_member_roster(std::string_view member, const std::vector<RosterLogEntry>& entries,
                                                 const PublicKey32& v1_auth_pub);

// GET /v1/orgs/<org>/members/<member>/roster, verified as above; ids that
// are not ULIDs are refused before any request.
Result<MemberRoster, AccountError> fetch_member_roster(Account& account, std::string_view org_id,
                                                       std::string_view member, const Digest32& identity);

class OrgContext {
 public:
  // The cached roster when it was checked against the same identity, else a
  // fresh fetch (stored on success; a failure leaves the cache as it was).
  Result<const MemberRoster*, AccountError> member_roster(Account& account, std::string_view org_id,
                                                          std::string_view member, const Digest32& identity);

 private:
  std::map<std::pair<std::string, std::string>, MemberRoster> cache_;
};

}  // namespace tq::account
