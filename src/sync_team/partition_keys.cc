/*
 * Manages the keys of shared partitions: reads the wraps made for this account, settles a key left
 * pending here, wraps a key for other members, and notices when members have removed devices
 * since. The state passed in is the reference: a fetched key is kept only if its fingerprint
 * equals the one listed for its version. fetch_partition_key builds the map of held keys that
 * ensure_partition_key consults and may extend. The removal functions store nothing; the caller
 * keeps the watch from next_removal_watch and hands it back for the next comparison.
 */
#include "sync_team/partition_keys.h"

#include <algorithm>

#include "account/device_keys.h"
#include "account/key_wraps.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/vault_keys.h"
#include "account/vault_rotate.h"
#include "account/wire_fields.h"
#include "base/log.h"
#include "crypto/base64url.h"
#include "sync_team/team_paths.h"

namespace tq::sync_team {

using Json = nlohmann::ordered_json;
using account::Account;
using account::OrgState;
using account::PartitionKey;

namespace {

// Wraps sent per request: 120 of them go out as 50, 50 and 20.
constexpr size_t kWrapChunk = 50;

Json wrap_item(std::string_view account_id, int32_t key_version, crypto::ByteView blob) {
  return Json{{"account", std::string(account_id)},
              {"key_version", key_version},
              {"blob", crypto::encode_base64url(blob)}};
}

}  // namespace

// 0 for a partition the state doesn't list, which makes 1 the next version ensure_partition_key
// expects.
int32_t current_pk_version(const OrgState& state, std::string_view partition) {
  const auto it = state.partitions.find(std::string(partition));
  return it == state.partitions.end() ? 0 : it->second.pk_version;
}

// None means the version isn't listed, which callers treat differently from a fingerprint that
// doesn't match: an unlisted version may still be listed later.
std::optional<account::Fingerprint16> key_event_fingerprint(const OrgState& state, std::string_view partition,
                                                            int32_t pk_version) {
  const auto it = state.partition_keys.find(std::string(partition));
  if (it == state.partition_keys.end()) return std::nullopt;
  for (const account::PartitionKeyRecord& record : it->second) {
    if (record.pk_version == pk_version) return record.fingerprint;
  }
  return std::nullopt;
}

Result<PartitionKeys, AccountError> fetch_partition_key(Account& account, std::string_view org_id,
                                                        std::string_view partition_id, const OrgState& state) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys device, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap vault_keys, account::load_vault_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string path, partition_path(org_id, partition_id, "/wraps"));
  TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account, device, "GET", path));

  PartitionKeys keys;
  for (const Json& wrap : json_array(answer, "wraps")) {
    const auto pk_version = account::integer_member<int32_t>(wrap, "pk_version");
    const auto key_version = account::integer_member<int32_t>(wrap, "key_version");
    const auto blob = wrap.is_object() ? account::bytes_member(wrap, "blob") : std::nullopt;
    if (!pk_version || !key_version || !blob) continue;
    const auto vault = vault_keys.find(*key_version);
    // A wrap for a vault key not held here can't be judged, so it is skipped and not deleted.
    if (vault == vault_keys.end()) continue;
    const auto expected = key_event_fingerprint(state, partition_id, *pk_version);
    auto opened = account::unwrap_partition_key(*blob, org_id, partition_id, *pk_version, account_id,
                                                account::VaultKey{vault->second, *key_version});
    // Wrapping takes only the account's public share key, so a wrap that opens doesn't show that
    // its key is the right one. The fingerprint listed in the state decides that.
    if (opened.ok() && expected && account::partition_key_fingerprint(opened->key) == *expected) {
      keys.insert_or_assign(*pk_version, opened->key);
      continue;
    }
    if (!expected) continue;  // a version the log does not list yet may still become good
    // Reached when the version is listed but the wrap doesn't open or holds another key. The
    // result of the delete is ignored; a row that stays is judged again at the next fetch.
    const std::string drop = path + "/mine?pk_version=" + std::to_string(*pk_version) +
                             "&key_version=" + std::to_string(*key_version);
    (void)account::signed_call(account, device, "DELETE", drop);
  }
  return keys;
}

// Returns a key only while it still waits to be listed: with the state at version 3, an unlisted
// pending 4 is returned. Once 4 is listed with the same fingerprint, the key is wrapped to this
// account and added to keys instead, and none is returned.
Result<std::optional<PartitionKey>, AccountError> ensure_partition_key(Account& account, std::string_view org_id,
                                                                       std::string_view partition_id,
                                                                       const OrgState& state, PartitionKeys& keys) {
  TQ_ASSIGN_OR_RETURN(std::optional<PartitionKey> pending,
                      account::pending_partition_key(account, org_id, partition_id));
  if (!pending) return std::optional<PartitionKey>();
  const int32_t expected_next = current_pk_version(state, partition_id) + 1;
  const auto logged = key_event_fingerprint(state, partition_id, pending->version);
  const account::Fingerprint16 mine = account::partition_key_fingerprint(pending->key);
  // The state lists a different key for this version, so the pending one is of no more use.
  if (logged && *logged != mine) {
    TQ_TRY(account::delete_pending_key(account, org_id, partition_id));
    return std::optional<PartitionKey>();
  }
  if (logged) {
    // The pending copy goes only when keys already holds the same key. Until a wrap of it has been
    // fetched, the pending copy may be the only one.
    const auto held = keys.find(pending->version);
    if (held != keys.end() && account::partition_key_fingerprint(held->second) == mine) {
      TQ_TRY(account::delete_pending_key(account, org_id, partition_id));
      return std::optional<PartitionKey>();
    }
    // A failed post is only logged: the key can be used from the map at once, and since the
    // pending copy stays stored, a later call can try again.
    auto posted = post_partition_key_wraps(account, org_id, partition_id, *pending);
    if (!posted.ok()) {
      base::log_untagged("tavelquorn: couldn't wrap a partition key to this account yet: {}",
                         posted.error().display());
    }
    keys.insert_or_assign(pending->version, pending->key);
    return std::optional<PartitionKey>();
  }
  // With the state at version 5 only a pending 6 can still be listed next; an unlisted 4 is left
  // over and gets deleted.
  if (pending->version == expected_next) return pending;
  TQ_TRY(account::delete_pending_key(account, org_id, partition_id));
  return std::optional<PartitionKey>();
}

Status<AccountError> post_partition_key_wraps(Account& account, std::string_view org_id,
                                              std::string_view partition_id, const PartitionKey& key) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys device, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  // A computer removed since the last rotation still holds the newest vault
  // key, and so could open a wrap sealed to it: the key it never had first.
  TQ_ASSIGN_OR_RETURN(const account::Roster roster, account::refresh_roster(account));
  // Must finish before the newest key is read below. If the rotation fails the call ends, so
  // nothing is wrapped to the old key.
  if (roster.removal_pending) TQ_TRY(account::rotate_vault_key(account));
  TQ_ASSIGN_OR_RETURN(const account::NewestVaultKey newest, account::newest_vault_key(account));
  TQ_ASSIGN_OR_RETURN(const std::string path, partition_path(org_id, partition_id, "/wraps"));
  const crypto::PublicKey32 share_pub = account::share_agree_public(newest.key.key);
  auto blob = account::wrap_partition_key(key, org_id, partition_id, account_id, newest.key.version, share_pub);
  if (!blob.ok()) return make_err(AccountError::from_crypto(std::move(blob).error()));
  const Json body{{"pk_version", key.version},
                  {"wraps", Json::array({wrap_item(account_id, newest.key.version, *blob)})}};
  auto posted = account::signed_call(account, device, "POST", path, &body);
  // A conflict is taken as success, so the caller can't tell it from a wrap newly stored.
  if (!posted.ok() && !is_conflict(posted.error())) return make_err(std::move(posted).error());
  return {};
}

// Returns how many wraps the service reports as stored, which may be fewer than were made.
Result<uint64_t, AccountError> wrap_partition_key_for_needs(Account& account, std::string_view org_id,
                                                            std::string_view partition_id, const OrgState& state,
                                                            const PartitionKey& key,
                                                            const std::optional<std::set<std::string>>& only,
                                                            account::OrgContext& context) {
  TQ_ASSIGN_OR_RETURN(const account::DeviceKeys device, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string needs_path, partition_path(org_id, partition_id, "/wrap-needs"));
  TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account, device, "GET", needs_path));
  const auto pk_version = account::integer_member<int32_t>(answer, "pk_version");
  // The needs must be for the very version of the key passed in; otherwise nothing is wrapped and
  // the result is 0, not an error.
  if (!pk_version || *pk_version < 0 || *pk_version != key.version) return uint64_t{0};

  std::vector<Json> wraps;
  for (const Json& need : json_array(answer, "needs")) {
    if (!need.is_object()) continue;
    const auto who = account::text_member(need, "account");
    const auto key_version = account::integer_member<int32_t>(need, "key_version");
    const auto share_pub = account::text_member(need, "share_pub");
    if (!who || !key_version || !share_pub || share_pub->empty()) continue;
    // The checks that need only the local state come first, so no roster is asked for on behalf of
    // someone who gets no wrap anyway.
    if (state.access_for(partition_id, *who) == "none") continue;
    if (only && !only->contains(*who)) continue;
    const auto member = state.members.find(*who);
    if (member == state.members.end() || member->second.role == "removed") continue;
    // A member whose roster can't be had is skipped, so that one account doesn't hold up the
    // others.
    auto roster = context.member_roster(account, org_id, *who, member->second.identity);
    if (!roster.ok()) {
      base::log_untagged("tavelquorn: not wrapping a partition key to {}: {}", *who, roster.error().display());
      continue;
    }
    const account::MemberRoster& verified = **roster;
    // A device about to be cut off still holds the current vault key and could open a wrap made
    // for it. Another member's key can't be rotated from here, so that member is passed over until
    // their own rotation is done.
    if (verified.roster.current_version != *key_version || verified.roster.removal_pending) continue;
    const auto share = verified.share_keys.find(*key_version);
    if (share == verified.share_keys.end()) continue;
    // Wrapped to the share key from the member's roster; the share_pub in the service's answer
    // only has to be present.
    auto blob = account::wrap_partition_key(key, org_id, partition_id, *who, *key_version, share->second);
    // Unlike a roster problem this ends the whole call, before any wrap has been posted.
    if (!blob.ok()) return make_err(AccountError::from_crypto(std::move(blob).error()));
    wraps.push_back(wrap_item(*who, *key_version, *blob));
  }

  TQ_ASSIGN_OR_RETURN(const std::string wraps_path, partition_path(org_id, partition_id, "/wraps"));
  uint64_t stored = 0;
  for (size_t start = 0; start < wraps.size(); start += kWrapChunk) {
    Json chunk = Json::array();
    for (size_t i = start; i < std::min(wraps.size(), start + kWrapChunk); ++i) chunk.push_back(wraps[i]);
    const Json body{{"pk_version", *pk_version}, {"wraps", std::move(chunk)}};
    auto posted = account::signed_call(account, device, "POST", wraps_path, &body);
    if (!posted.ok()) {
      // A conflict leaves this chunk out of the count and goes on with the next. Any other error
      // returns, though chunks already posted stay stored.
      if (is_conflict(posted.error())) continue;
      return make_err(std::move(posted).error());
    }
    const auto count = account::integer_member<int64_t>(*posted, "stored");
    // A negative count is ignored, because the cast would turn it into a huge number.
    if (count && *count >= 0) stored += static_cast<uint64_t>(*count);
  }
  return stored;
}

// Gives each member with access the highest removed_at among their devices: removals at 4 and 9
// give 9, and no removal gives 0. Members whose roster can't be checked are left out instead of
// getting 0, which would look like a checked roster without removals.
RemovalPositions member_device_removals(Account& account, std::string_view org_id, std::string_view partition_id,
                                        const OrgState& state, account::OrgContext& context) {
  RemovalPositions positions;
  for (const auto& [who, member] : state.members) {
    if (state.access_for(partition_id, who) == "none") continue;
    auto roster = context.member_roster(account, org_id, who, member.identity);
    if (!roster.ok()) {
      base::log_untagged("tavelquorn: couldn't check {}'s devices: {}", who, roster.error().display());
      continue;
    }
    int64_t newest = 0;
    for (const auto& [id, device] : (*roster)->roster.devices) {
      if (device.removed_at) newest = std::max(newest, static_cast<int64_t>(*device.removed_at));
    }
    positions[who] = newest;
  }
  return positions;
}

// A recorded 4 against a present 9 is true. A member without a recorded position doesn't count, as
// there is nothing to compare with, and a watch for another key version says nothing about this
// one.
bool devices_removed_since_key(const std::optional<state::RemovalWatch>& stored, int32_t pk_version,
                               const RemovalPositions& positions) {
  if (!stored || stored->pk_version != pk_version || positions.empty()) return false;
  for (const auto& [who, now] : positions) {
    const auto recorded = stored->removals.find(who);
    if (recorded != stored->removals.end() && recorded->second < now) return true;
  }
  return false;
}

state::RemovalWatch next_removal_watch(const std::optional<state::RemovalWatch>& stored, int32_t pk_version,
                                       const RemovalPositions& positions, bool made_here) {
  state::RemovalWatch next;
  next.pk_version = pk_version;
  // With no earlier watch, or a new version made on this computer, the present positions become
  // the starting point for later comparisons.
  if (!stored || (made_here && stored->pk_version != pk_version)) {
    next.removals = positions;
    return next;
  }
  if (stored->pk_version == pk_version) {
    next.removals = stored->removals;
    // emplace leaves existing entries alone: a recorded 4 stays 4 when the position is now 9.
    // Overwriting it would hide that removal from devices_removed_since_key.
    for (const auto& [who, now] : positions) next.removals.emplace(who, now);
    return next;
  }
  // The version changed but the key wasn't made here, so it isn't known which removals it took
  // into account. Recorded positions carry over, and a 4 against a present 9 is still reported
  // under the new version. Members absent from positions drop out, unlike in the branch above.
  for (const auto& [who, now] : positions) {
    const auto recorded = stored->removals.find(who);
    next.removals[who] = recorded != stored->removals.end() ? recorded->second : now;
  }
  return next;
}

}  // namespace tq::sync_team
