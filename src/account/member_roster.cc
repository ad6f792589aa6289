/*
 * Builds a verified view of another organisation member from what the account service returns.
 * OrgContext::member_roster answers from its cache or calls fetch_member_roster, which has
 * verify_member_roster replay the log, then compares the first entry hash with the pinned
 * identity, and last collects the share keys. That order matters, because share key signatures are
 * checked with keys taken from the replayed roster.
 */
#include "account/member_roster.h"

#include "account/device_keys.h"
#include "account/ids.h"
#include "account/labels.h"
#include "account/service_call.h"
#include "account/signed_text.h"
#include "account/wire_fields.h"
#include "crypto/base64url.h"

namespace tq::account {

using Json = nlohmann::ordered_json;

// The account id and version are signed along with the key, so a signature made for version 2
// doesn't verify for the same key offered as version 3.
std::string share_key_signing_text(std::string_view account_id, int32_t key_version, const PublicKey32& share_pub) {
  return join_lines({kShareKeyContext, account_id, std::to_string(key_version), crypto::encode_base64url(share_pub)});
}

Result<Roster, std::string> verify_member_roster(std::string_view member, const std::vector<RosterLogEntry>& entries,
                                                 const PublicKey32& v1_auth_pub) {
  Roster roster;
  for (const RosterLogEntry& entry : entries) {
    // Captures the roster by reference, so each entry is checked against the keys recorded by the
    // entries before it.
    const VaultAuthLookup lookup = [&](int32_t version) -> std::optional<PublicKey32> {
      if (version == 1) return v1_auth_pub;
      // A rotation to version 2 is checked with the key in its own payload, because the roster
      // can't hold version 2 yet. A payload that doesn't parse falls through to the recorded keys.
      if (entry.kind == "rotate" && version == entry.key_version) {
        if (auto payload = parse_rotate_payload(entry.payload)) return payload->vault_auth_pub;
      }
      const auto it = roster.vault_auth_keys.find(version);
      if (it == roster.vault_auth_keys.end()) return std::nullopt;
      return it->second;
    };
    auto applied = replay_roster_log(roster, member, entry, lookup);
    if (!applied.ok()) {
      return make_err("roster log entry " + std::to_string(entry.seq) + " is invalid: " + applied.error());
    }
  }
  // An empty log also arrives here and gives an empty roster without an error; fetch_member_roster
  // refuses that case itself.
  return roster;
}

Result<MemberRoster, AccountError> fetch_member_roster(Account& account, std::string_view org_id,
                                                       std::string_view member, const Digest32& identity) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  // Both ids go into the request path, so their form is settled before it is built.
  if (!is_valid_ulid(org_id) || !is_valid_ulid(member)) {
    return make_err(AccountError::message("The organization or member id from the server is malformed."));
  }
  const std::string path = "/v1/orgs/" + url_segment(org_id) + "/members/" + url_segment(member) + "/roster";
  TQ_ASSIGN_OR_RETURN(const Json answer, signed_call(account, keys, "GET", path));
  const std::string name(member);
  const auto v1 = answer.is_object() ? text_member(answer, "v1_auth_pub") : std::nullopt;
  const auto v1_key = v1 ? decode_exact<32>(*v1) : std::nullopt;
  if (!v1_key) return make_err(AccountError::message("Member " + name + " has no vault on the server."));
  auto entries = roster_entries_of_answer(answer);
  if (!entries.ok()) return make_err(AccountError::message(std::move(entries).error()));
  auto roster = verify_member_roster(member, *entries, *v1_key);
  if (!roster.ok()) {
    return make_err(AccountError::message("Member " + name + "'s device list doesn't verify: " + roster.error()));
  }
  // The replay alone proves little, since the version 1 key came in the same answer as the log.
  // Matching the pinned hash is what ties the log to this member. The empty test must stay first,
  // as front() on an empty list is undefined.
  if (roster->entry_hashes.empty() || roster->entry_hashes.front() != identity) {
    return make_err(AccountError::message("Member " + name +
                                          "'s identity on the server isn't the one the organization pinned. "
                                          "Not trusting it."));
  }
  MemberRoster out{name, std::move(roster).value(), identity, {}};
  const auto share_keys = answer.find("share_keys");
  if (share_keys != answer.end() && share_keys->is_array()) {
    for (const auto& element : *share_keys) {
      const auto version = integer_member<int32_t>(element, "key_version");
      const auto pub_text = text_member(element, "share_pub");
      const auto pub = pub_text ? decode_exact<32>(*pub_text) : std::nullopt;
      const auto signature = bytes_member(element, "signature");
      // An incomplete, unknown or wrongly signed share key is skipped instead of failing the
      // member, so callers may find a version absent from share_keys. With a roster that knows
      // versions up to 3, a key offered for version 4 is dropped just below.
      if (!version || !pub || !signature) continue;
      const auto auth = out.roster.vault_auth_keys.find(*version);
      if (auth == out.roster.vault_auth_keys.end()) continue;
      const std::string text = share_key_signing_text(member, *version, *pub);
      if (!crypto::verify_ed25519(auth->second, crypto::bytes_of(text), *signature)) continue;
      // If a version is listed twice, the last one that verifies wins.
      out.share_keys[*version] = *pub;
    }
  }
  return out;
}

Result<const MemberRoster*, AccountError> OrgContext::member_roster(Account& account, std::string_view org_id,
                                                                    std::string_view member,
                                                                    const Digest32& identity) {
  const std::pair<std::string, std::string> key{std::string(org_id), std::string(member)};
  // A changed identity counts as a miss: the roster is fetched again and replaces the stored one.
  if (const auto it = cache_.find(key); it != cache_.end() && it->second.identity == identity) return &it->second;
  TQ_ASSIGN_OR_RETURN(MemberRoster fetched, fetch_member_roster(account, org_id, member, identity));
  // The returned pointer stays valid while other members are added, because std::map doesn't move
  // its elements. It must not outlive this OrgContext, and a later fetch for the same organisation
  // and member overwrites the object it points to.
  MemberRoster& stored = cache_[key] = std::move(fetched);
  return &stored;
}

}  // namespace tq::account
