/*
 * Creates organisations, accepts invitations and builds the organisation view, setting what the
 * service says beside what this account can check itself. Each flow asks for the device keys
 * first, since they sign its calls. Creating and accepting also read this account's roster, whose
 * first entry hash stands for its identity in the genesis entry and in the team words, and publish
 * its share key once the service has agreed. fetch_org_state adds to the service's view what the
 * log says.
 */
#include "account_pages/org_flows.h"

#include <optional>

#include "account_pages/org_membership.h"
#include "account_pages/page_json.h"
#include "account/device_keys.h"
#include "account/ids.h"
#include "account/org_log.h"
#include "account/recovery_phrase.h"
#include "account/roster_fetch.h"
#include "account/service_requests.h"
#include "account/service_call.h"
#include "account/share_key.h"
#include "account/teams_folder.h"
#include "account/vault_keys.h"
#include "account/wire_fields.h"
#include "base/object_key.h"
#include "crypto/secret.h"

namespace tq::account_pages {

using account::DeviceKeys;
using Json = nlohmann::ordered_json;

namespace {

std::string org_path(std::string_view org_id) { return "/v1/orgs/" + account::url_segment(org_id); }

// The organisation an accepted invitation joined: the one pending
// membership the service lists under the answer's name. The id is only
// the service's word, which is safe: words made with a wrong id cannot
// match the ones the approver computes.
std::optional<std::string> joined_org_id(Account& account, const Json& answer) {
  // Failures in here give no id instead of an error: the invitation is already accepted by then,
  // and only the words are lost.
  const auto name = answer.is_object() ? account::text_member(answer, "org_name") : std::nullopt;
  if (!name) return std::nullopt;
  auto listed = account::fetch_org_list(account);
  if (!listed.ok()) return std::nullopt;
  std::optional<std::string> found;
  if (const Json* orgs = array_member(*listed, "orgs")) {
    for (const Json& org : *orgs) {
      if (!org.is_object() || account::text_member(org, "name") != name ||
          account::text_member(org, "state") != std::optional<std::string>("pending")) {
        continue;
      }
      if (found) return std::nullopt;  // two alike: no way to tell which
      found = account::text_member(org, "id");
    }
  }
  return found;
}

}  // namespace

Result<std::string, AccountError> create_org(Account& account, std::string_view name) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const account::Roster roster, account::refresh_roster(account));
  // The hashes must not be empty because front() is called on them for the genesis entry.
  if (roster.vault_auth_keys.empty() || roster.entry_hashes.empty()) {
    return make_err(AccountError::message("This account has no vault yet. Set up sync first."));
  }
  TQ_ASSIGN_OR_RETURN(const account::NewestVaultKey newest, account::newest_vault_key(account));
  const crypto::Secret32 random = crypto::random_secret32();
  // The id is drawn here and not asked from the service, because the genesis entry is signed with
  // it before the service is called.
  const std::string org_id = ObjectKey::from_bytes(random.data()).to_string();
  const account::OrgLogEntry genesis = account::sign_org_entry(
      org_id, 1, account::Digest32{}, "genesis", account_id,
      account::genesis_entry_payload(account_id, roster.entry_hashes.front()), newest.key);
  Json body = Json::object();
  body["id"] = org_id;
  body["name"] = name;
  body["genesis"] = account::org_entry_json(genesis, std::nullopt);
  TQ_TRY(account::signed_call(account, keys, "POST", "/v1/orgs", &body));
  // Comes after the call, so no share key is published for an organisation the service refused.
  TQ_TRY(account::publish_share_key(account));
  return org_id;
}

Result<Json, AccountError> accept_org_invite(Account& account, std::string_view invitation) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  Json body = Json::object();
  // "tqi_abc" is sent as "token"; text without the prefix is sent as "invite_id".
  if (invitation.size() >= kInviteTokenPrefix.size() && invitation.starts_with(kInviteTokenPrefix)) {
    body["token"] = invitation;
  } else {
    body["invite_id"] = invitation;
  }
  TQ_ASSIGN_OR_RETURN(Json answer, account::signed_call(account, keys, "POST", "/v1/orgs/invites/accept", &body));
  TQ_TRY(account::publish_share_key(account));
  // The words must come from this account's own verified roster: words the
  // service computed would match whatever identity it showed the approver.
  if (!answer.is_object()) return answer;
  // Erased first and set again only from our own roster, so when the organisation can't be told
  // the answer holds no words rather than the service's.
  answer.erase("team_words");
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const account::Roster roster, account::refresh_roster(account));
  const std::optional<std::string> org_id = joined_org_id(account, answer);
  if (org_id && !roster.entry_hashes.empty()) {
    answer["team_words"] = word_array(account::team_words(*org_id, account_id, roster.entry_hashes.front()));
  }
  return answer;
}

Result<Json, AccountError> fetch_org_state(Account& account, std::string_view org_id) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_TRY(account::check_org_id(org_id));
  TQ_ASSIGN_OR_RETURN(Json view, account::signed_call(account, keys, "GET", org_path(org_id)));
  // Without an active membership the service's view goes back as it came: the log isn't fetched
  // and nothing below is added.
  if (!view.is_object() || account::text_member(view, "my_state") != std::optional<std::string>("active")) return view;
  account::OrgContext context;
  TQ_ASSIGN_OR_RETURN(const account::OrgState state, account::fetch_org_log(account, org_id, context));
  // Empty when the log has no role for this account, whatever the service's "my_state" says.
  const std::string my_role = state.member_role(account_id).value_or("");
  const bool manages = account::is_managing_role(my_role);

  if (auto it = view.find("members"); it != view.end() && it->is_array()) {
    for (Json& member : *it) {
      if (!member.is_object()) continue;
      const auto who = account::text_member(member, "account");
      const auto hash = account::decode_exact<32>(account::text_member(member, "genesis_hash").value_or(""));
      // A member whose "genesis_hash" is missing or isn't 32 bytes, such as one with no vault yet,
      // gets neither field below.
      if (!who || !hash) continue;
      member["team_words"] = word_array(account::team_words(org_id, *who, *hash));
      // Lets the page tell a member the service merely lists from one the log confirms.
      member["in_log"] = state.member_role(*who).has_value();
    }
  }
  Json pending = Json::array();
  if (manages) {
    // Entries of "removed" may be objects with an "account" or plain strings, and both forms are
    // gathered. Their accounts are then left out, so the pending list holds withdrawn grants of
    // the other accounts and no item for a removed member.
    std::vector<std::string> removed;
    if (const Json* gone = array_member(view, "removed")) {
      for (const Json& r : *gone) {
        if (r.is_object()) {
          if (auto who = account::text_member(r, "account")) removed.push_back(*who);
        } else if (r.is_string()) {
          removed.push_back(r.get<std::string>());
        }
      }
    }
    for (const OrgRemovalAction& withdrawn : revoked_grants_still_held(state, view)) {
      if (std::find(removed.begin(), removed.end(), withdrawn.account) != removed.end()) continue;
      Json item = Json::object();
      item["account"] = withdrawn.account;
      item["partition"] = *withdrawn.partition;
      pending.push_back(std::move(item));
    }
  }
  // These three are set whatever the role, replacing any fields of the same name from the service;
  // an account that doesn't manage gets an empty list.
  view["pending_removals"] = std::move(pending);
  view["my_log_role"] = my_role;
  view["can_manage"] = manages;
  return view;
}

}  // namespace tq::account_pages
