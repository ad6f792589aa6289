/*
 * Replays a signed log into a roster and refuses it at the first entry that breaks a rule.
 * check_roster_history feeds entries in order to replay_roster_log, which collects an entry's
 * effect in a RosterChange and applies it once the last signature check has passed. Vault keys
 * come through the caller's lookup, so an entry that needs a version the lookup lacks is refused.
 * verify_account_roster builds that lookup from the keys this computer holds, and check_own_roster
 * also handles this computer's own removal. Storing the new head is a separate step,
 * record_roster_head, for a roster that has been accepted.
 */
#include "account/roster.h"

#include <algorithm>

#include "account/device_keys.h"
#include "account/key_derivation.h"
#include "account/vault_keys.h"
#include "crypto/base64url.h"

namespace tq::account {

namespace {

bool verifies(const PublicKey32& key, const std::string& text, const crypto::Bytes& signature) {
  return crypto::verify_ed25519(key, crypto::bytes_of(text), signature);
}

bool signed_by_version(const VaultAuthLookup& lookup, int32_t version, const std::string& text,
                       const crypto::Bytes& signature) {
  const auto key = lookup(version);
  return key && verifies(*key, text, signature);
}

std::string with_number(const char* text, int64_t n) { return text + std::to_string(n); }

// What an accepted entry changes. The checks only read the roster; the
// change is applied after the last check, so a refused entry leaves the
// roster as it was without copying it (a copy per entry would make a replay
// quadratic in the log's length).
struct RosterChange {
  std::optional<DevicePayload> added;
  std::optional<RemovePayload> removed;
  bool removed_by_other = false;
  std::optional<std::pair<int32_t, PublicKey32>> new_version;  // genesis and rotate
  std::optional<PublicKey32> recovery_key;                     // genesis
};

void apply(Roster& roster, const RosterChange& change, uint64_t seq) {
  if (change.added) {
    RosterDevice device;
    device.sign_pub = change.added->sign_pub;
    device.agree_pub = change.added->agree_pub;
    device.added_at = seq;
    roster.devices[change.added->device_id] = device;
  }
  if (change.removed) {
    // The remove checks have already found this id active, so operator[] reaches an existing
    // record. The record stays in the map, which lets later entries see that the id was used.
    RosterDevice& device = roster.devices[change.removed->device_id];
    device.removed_at = seq;
    device.sync_until = change.removed->sync_until;
    roster.removal_pending = true;
    if (change.removed_by_other) roster.removed_by_other = true;
  }
  if (change.new_version) {
    roster.vault_auth_keys[change.new_version->first] = change.new_version->second;
    roster.current_version = change.new_version->first;
    // head_seq still holds the previous head here, so it is 0 only for genesis. A rotation ends
    // the pending removal and also forgets who made it.
    if (roster.head_seq > 0) {
      roster.removal_pending = false;
      roster.removed_by_other = false;
    }
  }
  if (change.recovery_key) roster.recovery_key = change.recovery_key;
}

// The 3-field payload of the kinds that add a device, or the kind's refusal.
Result<DevicePayload, std::string> new_device_payload(const RosterLogEntry& entry, const std::string& malformed) {
  auto payload = parse_device_payload(entry.payload, false);
  if (!payload) return make_err(malformed);
  return std::move(*payload);
}

// Whether the entry just replayed is another device's removal of this one.
bool removed_by_other(const Roster& roster, const RosterLogEntry& entry, std::string_view device_id) {
  if (entry.kind != "remove" || entry.author == device_id) return false;
  const auto it = roster.devices.find(std::string(device_id));
  // The roster has already taken the entry, so removed_at equal to its seq shows that this very
  // entry removed the device. If the device went at entry 5, a removal of another device at entry
  // 7 gives false.
  return it != roster.devices.end() && it->second.removed_at &&
         static_cast<int64_t>(*it->second.removed_at) == entry.seq;
}

}  // namespace

bool Roster::is_active_device(std::string_view device_id) const {
  const auto it = devices.find(std::string(device_id));
  return it != devices.end() && it->second.active();
}

Status<std::string> replay_roster_log(Roster& roster, std::string_view account_id, const RosterLogEntry& entry,
                                      const VaultAuthLookup& lookup) {
  const int64_t expected = static_cast<int64_t>(roster.head_seq) + 1;
  if (entry.seq != expected) {
    return make_err("expected seq " + std::to_string(expected) + ", got " + std::to_string(entry.seq));
  }
  if (entry.prev_hash != roster.head_hash) return make_err(std::string("prev_hash does not match the log head"));
  if (entry.payload.size() > 300 || entry.author.size() != 64) return make_err(std::string("malformed entry"));
  if (entry.auth_signature.size() != 64 || entry.device_signature.size() != 64) {
    return make_err(std::string("malformed signature"));
  }
  // The text includes the account id, so an entry signed for one account does not verify in the
  // log of another.
  const std::string text = roster_entry_signing_text(entry, account_id);
  RosterChange change;
  // Each accepted branch sets this to the key that must have made the device signature: the
  // author's key on the roster, or for genesis, recover and rejoin the key in the payload, as that
  // device is not on the roster yet.
  PublicKey32 device_key{};
  const uint64_t seq = static_cast<uint64_t>(entry.seq);

  if (roster.head_seq == 0) {
    if (entry.kind != "genesis") return make_err(std::string("the first entry must be genesis"));
    if (entry.key_version != 1) return make_err(std::string("genesis must use vault key version 1"));
    auto payload = parse_device_payload(entry.payload, true);
    if (!payload) return make_err(std::string("malformed genesis payload"));
    if (payload->device_id != entry.author) {
      return make_err(std::string("genesis must be authored by the device it adds"));
    }
    // The key comes from the lookup and not from the entry, so a log founded on another vault key
    // is refused at its first entry.
    const auto key = lookup(1);
    if (!key || !verifies(*key, text, entry.auth_signature)) {
      return make_err(std::string("genesis is not signed by vault key version 1"));
    }
    change.new_version = std::make_pair(1, *key);
    change.recovery_key = payload->recovery_key;
    device_key = payload->sign_pub;
    // The payload is moved last because the recovery key and signing key are read from it above.
    change.added = std::move(*payload);
  } else {
    const auto author = roster.devices.find(entry.author);
    const bool author_active = author != roster.devices.end() && author->second.active();
    const std::string current = std::to_string(roster.current_version);
    const std::string already = "that device is already on, or was removed from, the roster";
    if (entry.kind == "genesis") {
      return make_err(std::string("genesis may only be the first entry"));
    } else if (entry.kind == "add") {
      // Until a rotation, the current version is still the one in force when the device was
      // removed, so no device may be added under it. Recover and rejoin do not test this flag.
      if (roster.removal_pending) return make_err(std::string("a device was removed; the vault key must be rotated first"));
      if (entry.key_version != roster.current_version) {
        return make_err("add must use the current vault key version " + current);
      }
      TQ_ASSIGN_OR_RETURN(const DevicePayload payload, new_device_payload(entry, "malformed add payload"));
      // Removed devices stay in the map, so a removed id is refused too. As the id is the hash of
      // the signing key, coming back takes a new key pair.
      if (roster.devices.count(payload.device_id) != 0) return make_err(already);
      if (!author_active) return make_err(std::string("the author is not an active device"));
      if (!signed_by_version(lookup, entry.key_version, text, entry.auth_signature)) {
        return make_err(std::string("add is not signed by the current vault key"));
      }
      change.added = payload;
      device_key = author->second.sign_pub;
    } else if (entry.kind == "recover") {
      if (entry.key_version != roster.current_version) {
        return make_err("recover must name the current vault key version " + current);
      }
      TQ_ASSIGN_OR_RETURN(const DevicePayload payload, new_device_payload(entry, "malformed recover payload"));
      if (payload.device_id != entry.author) return make_err(std::string("recover must be authored by the device it adds"));
      if (roster.devices.count(payload.device_id) != 0) return make_err(already);
      // Authority here is the recovery key fixed at genesis, not a vault key, so the lookup is not
      // consulted and the phrase works even with no active device left.
      if (!roster.recovery_key || !verifies(*roster.recovery_key, text, entry.auth_signature)) {
        return make_err(std::string("recover is not signed by the recovery key"));
      }
      change.added = payload;
      device_key = payload.sign_pub;
    } else if (entry.kind == "rejoin") {
      for (const auto& [id, device] : roster.devices) {
        if (device.active()) return make_err(std::string("rejoin is only for a vault with no active device"));
      }
      // If A removes B and then itself, no device is active but removed_by_other is still set, so
      // rejoin is refused. If A was alone and removed itself, the flag is false and the checks go
      // on.
      if (roster.removed_by_other) {
        return make_err(std::string(
            "a computer was removed by another computer and the key has not been changed yet; recover with the "
            "phrase"));
      }
      if (entry.key_version != roster.current_version) {
        return make_err("rejoin must name the current vault key version " + current);
      }
      TQ_ASSIGN_OR_RETURN(const DevicePayload payload, new_device_payload(entry, "malformed rejoin payload"));
      if (payload.device_id != entry.author) return make_err(std::string("rejoin must be authored by the device it adds"));
      if (roster.devices.count(payload.device_id) != 0) return make_err(already);
      if (!signed_by_version(lookup, entry.key_version, text, entry.auth_signature)) {
        return make_err(std::string("rejoin is not signed by the current vault key"));
      }
      change.added = payload;
      device_key = payload.sign_pub;
    } else if (entry.kind == "remove") {
      if (entry.key_version != roster.current_version) {
        return make_err("remove must use the current vault key version " + current);
      }
      const auto payload = parse_remove_payload(entry.payload);
      if (!payload) return make_err(std::string("malformed remove payload"));
      // Author and target may be the same device. Both are tested against the state before this
      // entry, so a device can sign its own removal.
      if (!roster.is_active_device(payload->device_id)) return make_err(std::string("that device is not on the roster"));
      if (!author_active) return make_err(std::string("the author is not an active device"));
      if (!signed_by_version(lookup, entry.key_version, text, entry.auth_signature)) {
        return make_err(std::string("remove is not signed by the current vault key"));
      }
      change.removed_by_other = payload->device_id != entry.author;
      change.removed = *payload;
      device_key = author->second.sign_pub;
    } else if (entry.kind == "rotate") {
      // Widened to 64 bits so that adding 1 cannot overflow. From version 3 only 4 is accepted, so
      // versions have no gaps.
      if (static_cast<int64_t>(entry.key_version) != static_cast<int64_t>(roster.current_version) + 1) {
        return make_err(with_number("rotate must introduce version ", int64_t{roster.current_version} + 1));
      }
      const auto payload = parse_rotate_payload(entry.payload);
      if (!payload) return make_err(std::string("malformed rotate payload"));
      if (!author_active) return make_err(std::string("the author is not an active device"));
      const auto key = lookup(entry.key_version);
      // The new version must already be known to the caller and match the payload. A computer that
      // was never given the new key stops here, which is why a removed one ends its replay before
      // the rotation.
      if (!key || *key != payload->vault_auth_pub) {
        return make_err(std::string("rotate does not match that vault key version"));
      }
      if (!verifies(*key, text, entry.auth_signature)) {
        return make_err(std::string("rotate is not signed by the new vault key"));
      }
      change.new_version = std::make_pair(entry.key_version, *key);
      device_key = author->second.sign_pub;
    } else {
      return make_err("unknown kind " + entry.kind);
    }
  }
  if (!verifies(device_key, text, entry.device_signature)) {
    return make_err(std::string("the device signature does not verify"));
  }
  // Order matters: apply tests the old head_seq, and entry_key_versions must record
  // current_version after the change. A rotation to version 2 as entry 4 stores 2 at index 3.
  apply(roster, change, seq);
  roster.head_seq = seq;
  roster.head_hash = roster_entry_hash(entry, account_id);
  roster.entry_hashes.push_back(roster.head_hash);
  roster.entry_key_versions.push_back(roster.current_version);
  return {};
}

Result<Roster, std::string> check_roster_history(std::string_view account_id,
                                                 const std::vector<RosterLogEntry>& entries,
                                                 const VaultAuthLookup& lookup,
                                                 const std::optional<std::pair<int64_t, Digest32>>& seen_head,
                                                 std::optional<std::string_view> self_device) {
  Roster roster;
  for (const auto& entry : entries) {
    if (auto applied = replay_roster_log(roster, account_id, entry, lookup); !applied.ok()) {
      return make_err("roster log entry " + std::to_string(entry.seq) + " is invalid: " + applied.error());
    }
    // Tested after the replay, so the early end needs a removal that passed every check.
    if (self_device && removed_by_other(roster, entry, *self_device)) break;
  }
  if (seen_head && seen_head->first > 0) {
    // A head seen at seq 5 is looked for at index 4. A log with 4 entries fails the size test, and
    // a rewritten entry 5 fails the hash test.
    const auto index = static_cast<uint64_t>(seen_head->first - 1);
    if (index >= roster.entry_hashes.size() || roster.entry_hashes[index] != seen_head->second) {
      return make_err("the roster log no longer contains the entry " + std::to_string(seen_head->first) +
                      " this computer saw before. The server is showing a different history: not trusting it.");
    }
  }
  return roster;
}

std::optional<PublicKey32> key_valid_at(const Roster& roster, std::string_view device_id, int64_t position) {
  const auto it = roster.devices.find(std::string(device_id));
  if (it == roster.devices.end()) return std::nullopt;
  const RosterDevice& device = it->second;
  // A device added at 3 and removed at 8 is valid for positions 3 to 7; at 8 it is already gone.
  // Positions are roster seq numbers, not sync positions.
  if (static_cast<int64_t>(device.added_at) > position) return std::nullopt;
  if (device.removed_at && static_cast<int64_t>(*device.removed_at) <= position) return std::nullopt;
  return device.sign_pub;
}

Result<std::map<int32_t, PublicKey32>, AccountError> held_vault_auth_keys(Account& account) {
  std::map<int32_t, PublicKey32> auth_keys;
  TQ_ASSIGN_OR_RETURN(VaultKeyMap vault_keys, load_vault_keys(account));
  for (const auto& [version, key] : vault_keys) auth_keys[version] = vault_auth_pub(key);
  return auth_keys;
}

Result<Roster, AccountError> check_own_roster(Account& account, const std::vector<RosterLogEntry>& entries,
                                              const VaultAuthLookup& lookup,
                                              const std::optional<std::pair<int64_t, Digest32>>& seen_head) {
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  std::optional<std::string_view> self;
  if (account.state.device_id) self = *account.state.device_id;
  auto roster = check_roster_history(account_id, entries, lookup, seen_head, self);
  if (!roster.ok()) return make_err(AccountError::message(std::move(roster).error()));
  // The roster keeps hashes but no authors, so the head entry is fetched again from the input.
  // With an empty log there is none, and the removal test is skipped.
  const auto head = std::find_if(entries.begin(), entries.end(), [&](const RosterLogEntry& entry) {
    return entry.seq == static_cast<int64_t>(roster->head_seq);
  });
  if (self && head != entries.end() && removed_by_other(*roster, *head, *self)) {
    // Written only when the state is not yet "revoked". If saving fails, that error is returned in
    // place of the removal message.
    if (account.state.device_state != "revoked") {
      account.state.device_state = "revoked";
      TQ_TRY(save_account(account));
    }
    return make_err(AccountError::message(kRemovedComputerMessage));
  }
  return std::move(roster).value();
}

Result<Roster, AccountError> verify_account_roster(Account& account, const std::vector<RosterLogEntry>& entries) {
  TQ_ASSIGN_OR_RETURN(auto keys, DeviceKeys::load(*account.keystore));
  if (!keys) return make_err(AccountError::message("This computer is not enrolled. Sign in first."));
  TQ_TRY(account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const auto auth_keys, held_vault_auth_keys(account));
  const VaultAuthLookup lookup = [&](int32_t version) -> std::optional<PublicKey32> {
    const auto it = auth_keys.find(version);
    if (it == auth_keys.end()) return std::nullopt;
    return it->second;
  };
  return check_own_roster(account, entries, lookup, stored_roster_head(account));
}

Status<AccountError> record_roster_head(Account& account, const Roster& roster) {
  // An unchanged seq is enough to skip the write when the roster was checked against the stored
  // head, since the hash was then compared as well.
  if (static_cast<int64_t>(roster.head_seq) == account.state.roster_head_seq) return {};
  account.state.roster_head_seq = static_cast<int64_t>(roster.head_seq);
  account.state.roster_head_hash = crypto::encode_base64url(roster.head_hash);
  return save_account(account);
}

}  // namespace tq::account
