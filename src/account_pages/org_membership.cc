/*
 * Writes membership and access changes into an organisation's log and works out which removals
 * still have to be written. The log decides who is a member; the service's detail only suggests
 * removals, which are checked against the log. prepare_org_member reads and verifies without
 * writing, so the team words can be compared before commit_org_member appends; record_org_member
 * does both at once. plan_org_removals only computes, and confirm_org_removals writes its plan one
 * entry at a time, reading the log anew after each.
 */
#include "account_pages/org_membership.h"

#include <set>

#include "account_pages/page_json.h"
#include "account/device_keys.h"
#include "account/ids.h"
#include "account/member_roster.h"
#include "account/recovery_phrase.h"
#include "account/service_call.h"
#include "account/teams_folder.h"
#include "account/wire_fields.h"
#include "base/text.h"

namespace tq::account_pages {

using account::DeviceKeys;
using account::OrgState;
using Json = nlohmann::ordered_json;

namespace {

// One field of a log payload: fields are separated by single spaces, so a
// field must be there and hold no blank or line break of any kind.
Status<AccountError> check_field(std::string_view value, std::string_view what) {
  // "admin" passes; "co admin" fails, since in a space-separated payload it would read as two
  // fields. Control characters fail too, and the white space test is tried at each byte.
  bool fine = !value.empty();
  for (size_t i = 0; fine && i < value.size(); ++i) {
    size_t length = 0;
    const unsigned char c = static_cast<unsigned char>(value[i]);
    fine = c >= 0x20 && c != 0x7f && !base::white_space_at(value, i, &length);
  }
  if (!fine) {
    return make_err(AccountError::message("The " + std::string(what) +
                                          " can't be empty or hold blanks or line breaks."));
  }
  return {};
}

Status<AccountError> check_account_id(std::string_view id) {
  if (!account::is_valid_ulid(id)) return make_err(AccountError::message("That isn't an account id."));
  return {};
}

Result<Json, AccountError> org_detail(Account& account, const DeviceKeys& keys, std::string_view org_id) {
  return account::signed_call(account, keys, "GET", "/v1/orgs/" + account::url_segment(org_id));
}

Result<OrgState, AccountError> verified_state(Account& account, std::string_view org_id) {
  TQ_TRY(account::check_org_id(org_id));
  account::OrgContext context;
  return account::fetch_org_log(account, org_id, context);
}

}  // namespace

Result<PreparedMember, AccountError> prepare_org_member(Account& account, std::string_view org_id,
                                                        std::string_view member, std::string_view role) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_TRY(check_account_id(member));
  TQ_TRY(check_field(role, "role"));
  TQ_ASSIGN_OR_RETURN(OrgState state, verified_state(account, org_id));
  account::Digest32 identity{};
  // An identity already in the log is used as it is, without asking the service. Only a new
  // member, or one whose role is "removed", takes the hash the service gives, and
  // fetch_member_roster must then still succeed for that identity.
  const auto known = state.members.find(std::string(member));
  if (known != state.members.end() && known->second.role != "removed") {
    identity = known->second.identity;
  } else {
    TQ_ASSIGN_OR_RETURN(const Json detail, org_detail(account, keys, org_id));
    const Json* found = nullptr;
    if (const Json* members = array_member(detail, "members")) {
      for (const Json& m : *members) {
        if (m.is_object() && account::text_member(m, "account") == std::optional<std::string>(std::string(member))) {
          found = &m;
          break;
        }
      }
    }
    if (!found) return make_err(AccountError::message("That account hasn't accepted an invitation."));
    const auto hash = account::decode_exact<32>(account::text_member(*found, "genesis_hash").value_or(""));
    if (!hash) return make_err(AccountError::message("That account has no vault yet."));
    identity = *hash;
  }
  TQ_ASSIGN_OR_RETURN(const account::MemberRoster verified,
                      account::fetch_member_roster(account, org_id, member, identity));
  // The state is moved away here and must not be read below. It travels with the prepared member
  // because commit_org_member appends to that same state.
  PreparedMember prepared{std::string(org_id), std::string(member), std::string(role), std::move(state), identity, {}};
  // From the roster just verified, as the member makes its own words from
  // the roster it verified: never from what the service says the hash is.
  prepared.team_words = account::team_words(org_id, member, verified.roster.entry_hashes.front());
  return prepared;
}

Status<AccountError> commit_org_member(Account& account, const PreparedMember& p) {
  // Uses the state and identity from the prepare step without a new look at the log, so the
  // identity written is the one the shown words were made for.
  TQ_TRY(account::append_org_log(account, p.org_id, p.state, "member",
                                 account::member_entry_payload(p.member, p.role, p.identity)));
  return {};
}

Result<std::array<std::string, 6>, AccountError> record_org_member(Account& account, std::string_view org_id,
                                                                   std::string_view member, std::string_view role) {
  TQ_ASSIGN_OR_RETURN(const PreparedMember prepared, prepare_org_member(account, org_id, member, role));
  TQ_TRY(commit_org_member(account, prepared));
  return prepared.team_words;
}

// Lists the grants the service calls "revoked" while the log still gives access. If the log has
// "read" for the account on that partition, the pair is returned; once the log says "none", it
// isn't. Each result has its partition set, which fetch_org_state relies on when it dereferences
// it.
std::vector<OrgRemovalAction> revoked_grants_still_held(const OrgState& state, const Json& detail) {
  std::vector<OrgRemovalAction> held;
  const Json* partitions = array_member(detail, "partitions");
  if (!partitions) return held;
  for (const Json& p : *partitions) {
    const auto partition = p.is_object() ? account::text_member(p, "id") : std::nullopt;
    const Json* grants = array_member(p, "grants");
    if (!partition || !grants) continue;
    for (const Json& g : *grants) {
      const auto who = g.is_object() ? account::text_member(g, "account") : std::nullopt;
      if (!who || account::text_member(g, "access") != std::optional<std::string>("revoked")) continue;
      if (state.access_for(*partition, *who) != "none") held.push_back({*who, *partition});
    }
  }
  return held;
}

std::vector<OrgRemovalAction> plan_org_removals(const OrgState& state, std::string_view self, const Json& detail) {
  std::vector<OrgRemovalAction> plan;
  const auto me = state.members.find(std::string(self));
  if (me == state.members.end() || !account::is_managing_role(me->second.role)) return plan;
  const size_t owners = state.owner_count();
  const bool i_own = me->second.role == "owner";
  std::set<std::string> removed;
  if (const Json* gone = array_member(detail, "removed")) {
    for (const Json& r : *gone) {
      const auto who = r.is_object() ? account::text_member(r, "account") : std::nullopt;
      if (!who) continue;
      const auto m = state.members.find(*who);
      if (m == state.members.end() || m->second.role == "removed" || *who == self) continue;
      // An owner can be removed only by another owner. As self is skipped above, at least one
      // owner stays however many the service lists: with 3 owners, self among them, at most 2 are
      // planned.
      if (m->second.role == "owner" && (owners < 2 || !i_own)) continue;
      // An account listed twice is planned once. One skipped above never enters the set, so its
      // withdrawn grants are still planned below.
      if (removed.insert(*who).second) plan.push_back({*who, std::nullopt});
    }
  }
  for (OrgRemovalAction& withdrawn : revoked_grants_still_held(state, detail)) {
    if (!removed.count(withdrawn.account)) plan.push_back(std::move(withdrawn));
  }
  return plan;
}

Result<int, AccountError> confirm_org_removals(Account& account, std::string_view org_id) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string self, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(OrgState state, verified_state(account, org_id));
  const auto me = state.members.find(self);
  if (me == state.members.end() || !account::is_managing_role(me->second.role)) {
    return make_err(AccountError::message("Only an owner or admin can confirm removals."));
  }
  TQ_ASSIGN_OR_RETURN(const Json detail, org_detail(account, keys, org_id));
  int recorded = 0;
  // The plan holds its own strings, so replacing state inside the loop doesn't disturb it. An
  // error ends the run, but entries already written stay in the log, and a later run plans only
  // what is left.
  for (const OrgRemovalAction& action : plan_org_removals(state, self, detail)) {
    // The id comes from the service and goes into a space-separated payload; a valid ULID has no
    // blanks and so can't add a field.
    if (!account::is_valid_ulid(action.account)) continue;
    std::string kind;
    std::string payload;
    if (!action.partition) {
      const auto m = state.members.find(action.account);
      // Asked again of the newest state, which may have changed since the plan was made.
      if (m == state.members.end() || m->second.role == "removed") continue;
      kind = "member";
      payload = account::member_entry_payload(action.account, "removed", m->second.identity);
    } else {
      if (state.access_for(*action.partition, action.account) == "none") continue;
      if (!account::is_valid_ulid(*action.partition)) continue;
      kind = "grant";
      payload = *action.partition + " " + action.account + " none";
    }
    TQ_TRY(account::append_org_log(account, org_id, state, kind, payload));
    ++recorded;
    // The next entry must build on a log that holds the one just written. It also means that a
    // grant planned twice is found to be "none" the second time and skipped.
    TQ_ASSIGN_OR_RETURN(OrgState next, verified_state(account, org_id));
    state = std::move(next);
  }
  return recorded;
}

Status<AccountError> grant_org_access(Account& account, std::string_view org_id, std::string_view partition,
                                      std::string_view member, std::string_view access) {
  // Only the presence of the keys matters here: without them the call ends before the log is
  // fetched.
  TQ_TRY(account::require_device_keys(account));
  if (!account::is_valid_ulid(partition)) return make_err(AccountError::message("That isn't a partition id."));
  TQ_TRY(check_account_id(member));
  // With both ids valid and the access one of three fixed words, no field can hold a blank, so the
  // payload splits into exactly partition, member and access. "none" takes access away.
  if (access != "read" && access != "write" && access != "none") {
    return make_err(AccountError::message("The access must be read, write or none."));
  }
  TQ_ASSIGN_OR_RETURN(const OrgState state, verified_state(account, org_id));
  TQ_TRY(account::append_org_log(account, org_id, state, "grant",
                                 std::string(partition) + " " + std::string(member) + " " + std::string(access)));
  return {};
}

}  // namespace tq::account_pages
