/*
 * Lists the account's computers and approves, rejects or removes them through signed service
 * calls, checking what the service says against the verified roster when a vault key is held.
 * Approval and removal each sign a roster entry that continues from the current head, so both
 * refresh the roster first. Removal is layered: remove_device writes the entry,
 * remove_device_and_rotate adds the local record and the key rotation, and
 * remove_device_after_sync repeats the whole while the service answers sync_first. The flows share
 * the Account passed in, above all its removed_sign_pubs list, which rejection and removal fill
 * and approval consults.
 */
#include "account_pages/devices.h"

#include <set>
#include <thread>

#include "account_pages/page_json.h"
#include "account/ids.h"
#include "account/key_derivation.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/vault_keys.h"
#include "account/vault_receive.h"
#include "account/vault_rotate.h"
#include "account/wire_fields.h"
#include "account/wrapped_key_items.h"
#include "account_pages/local_daemon_call.h"
#include "account_pages/page_text.h"
#include "base/text.h"
#include "base/time.h"
#include "crypto/base64url.h"
#include "crypto/sha256.h"
#include "account/sync_seen.h"

namespace tq::account_pages {

using account::DeviceKeys;
using account::PublicKey32;
using account::Roster;
using Json = nlohmann::ordered_json;

namespace {

Status<AccountError> check_device_id(std::string_view id) {
  if (!account::is_device_id(id)) return make_err(AccountError::message("No such device."));
  return {};
}

std::string device_path(std::string_view id, std::string_view tail = {}) {
  return "/v1/devices/" + account::url_segment(id) + std::string(tail);
}

const Json* devices_array(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  const auto it = answer.find("devices");
  return it != answer.end() && it->is_array() ? &*it : nullptr;
}

const Json* find_device(const Json& answer, std::string_view id) {
  const Json* devices = devices_array(answer);
  if (!devices) return nullptr;
  for (const Json& d : *devices) {
    // Both sides are optionals, so an entry without a text id compares unequal instead of passing
    // for an empty one.
    if (d.is_object() && account::text_member(d, "id") == std::optional<std::string>(std::string(id))) return &d;
  }
  return nullptr;
}

// The device's signing key when it hashes to its id.
std::optional<PublicKey32> verified_sign_pub(const Json& device, std::string_view id) {
  // A device id is the hex SHA-256 of its signing key. A listing that puts another key under a
  // known id therefore yields none, and that key never reaches the removed list.
  const auto key = account::decode_exact<32>(account::text_member(device, "sign_pub").value_or(""));
  if (!key || crypto::sha256_hex(*key) != id) return std::nullopt;
  return key;
}

// A key already on the list returns before the save, so repeating a rejection or removal neither
// grows the list nor rewrites the account file.
Status<AccountError> record_removed_sign_pub(Account& account, const PublicKey32& key) {
  if (account::contains_sign_pub(account.state.removed_sign_pubs, key)) return {};
  account.state.removed_sign_pubs.push_back(crypto::encode_base64url(key));
  return account::save_account(account);
}

// Turns one service entry into a view without ever failing: missing texts become empty, and keys
// that don't decode to 32 bytes only cost the pairing words and the roster match.
DeviceView device_view(const Json& d, const std::string& own_id, const std::optional<account::Fingerprint16>& fingerprint,
                       const Roster* roster) {
  DeviceView view;
  view.id = account::text_member(d, "id").value_or("");
  view.name = account::text_member(d, "name").value_or("");
  view.platform = account::text_member(d, "platform").value_or("");
  view.state = account::text_member(d, "state").value_or("");
  // Without the empty test, an entry lacking an id would match an unknown own id and pass for this
  // computer.
  view.is_this_device = !own_id.empty() && view.id == own_id;
  view.last_seen_at = account::text_member(d, "last_seen_at");
  const auto sign_pub = account::decode_exact<32>(account::text_member(d, "sign_pub").value_or(""));
  const auto agree_pub = account::decode_exact<32>(account::text_member(d, "agree_pub").value_or(""));
  if (fingerprint && view.state == "pending" && sign_pub && agree_pub) {
    auto words = account::pairing_words(*fingerprint, *sign_pub, *agree_pub);
    if (words.ok()) view.pairing_words = std::move(words).value();
  }
  if (roster) {
    const auto it = roster->devices.find(view.id);
    // False, not null, once a roster is there to check with: for a computer it lacks or holds as
    // inactive, and when either key differs. A pending device not yet on the roster thus shows
    // false too.
    view.roster_ok = sign_pub && agree_pub && it != roster->devices.end() && it->second.active() &&
                     it->second.sign_pub == *sign_pub && it->second.agree_pub == *agree_pub;
  }
  return view;
}

// The map is ordered by version, so its last element is the newest key. Holding none is an empty
// result, not an error; only a failed load is one.
Result<std::optional<account::Fingerprint16>, AccountError> newest_held_fingerprint(Account& account) {
  TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap held, account::load_vault_keys(account));
  if (held.empty()) return std::optional<account::Fingerprint16>();
  return std::optional<account::Fingerprint16>(account::vault_key_fingerprint(held.rbegin()->second));
}

std::string lowered_trimmed(std::string_view word) { return base::ascii_lower(base::trim_unicode_space(word)); }

// The service's devices as views, with the verified roster they were
// checked against when this computer holds a vault key.
struct DeviceListing {
  std::vector<DeviceView> views;
  std::optional<Roster> roster;
  std::string own_id;
};

Result<DeviceListing, AccountError> device_listing(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_TRY(account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account, keys, "GET", "/v1/devices"));
  DeviceListing listing;
  listing.own_id = keys.fingerprint();
  std::optional<account::Fingerprint16> fingerprint;
  // Keys kept from before a removal cannot check the roster past it: a
  // computer waiting for approval lists like one that holds none. The
  // words come from the newest key once the roster check took it, the one
  // a new computer is shown words for, whatever rotated since this
  // computer's last round.
  TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap held, account::load_vault_keys(account));
  if (!held.empty() && !account::awaits_approval(account.state)) {
    // A roster that can't be fetched or verified fails the whole listing; it doesn't fall back to
    // showing the service's entries unchecked.
    TQ_ASSIGN_OR_RETURN(Roster verified, account::account_roster(account));
    listing.roster = std::move(verified);
    TQ_ASSIGN_OR_RETURN(fingerprint, newest_held_fingerprint(account));
  }
  if (const Json* devices = devices_array(answer)) {
    for (const Json& d : *devices) {
      if (d.is_object()) {
        listing.views.push_back(device_view(d, listing.own_id, fingerprint, listing.roster ? &*listing.roster : nullptr));
      }
    }
  }
  return listing;
}

}  // namespace

Json DeviceView::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["platform"] = platform;
  out["state"] = state;
  out["is_this_device"] = is_this_device;
  out["last_seen_at"] = last_seen_at ? Json(*last_seen_at) : Json(nullptr);
  out["pairing_words"] = pairing_words ? word_array(*pairing_words) : Json(nullptr);
  out["roster_ok"] = roster_ok ? Json(*roster_ok) : Json(nullptr);
  return out;
}

Result<std::vector<DeviceView>, AccountError> list_devices(Account& account) {
  TQ_ASSIGN_OR_RETURN(DeviceListing listing, device_listing(account));
  return std::move(listing.views);
}

// Works in stages: bring the vault key and roster up to date, finish a pending removal, check the
// device and the typed words, then post all held keys wrapped for the device together with its
// signed "add" entry. The stages can't be reordered freely, since the entry is built from the
// roster and keys as the earlier ones left them.
Status<AccountError> approve_device(Account& account, std::string_view device_id,
                                    const std::vector<std::string>& words) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_TRY(account::ensure_current_vault_key(account));
  TQ_ASSIGN_OR_RETURN(Roster roster, account::refresh_roster(account));
  // The words were shown, on both computers, for the newest key held before
  // this approval: a rotation it makes first does not change which key
  // they name. The new computer starts from that key and takes the rotated
  // one through the chain of endorsements.
  TQ_ASSIGN_OR_RETURN(const std::optional<account::Fingerprint16> shown_for, newest_held_fingerprint(account));
  // A removal still waiting for its rotation is settled before anyone is let in. The roster is
  // then fetched again, because the entry below takes its sequence number and previous hash from
  // it and its key version must equal current_version.
  if (roster.removal_pending) {
    TQ_TRY(account::rotate_vault_key(account));
    TQ_ASSIGN_OR_RETURN(Roster rotated, account::refresh_roster(account));
    roster = std::move(rotated);
  }
  // Loaded only now so that a key made by the rotation above is among those wrapped for the new
  // device.
  TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap held, account::load_vault_keys(account));
  if (held.empty()) return make_err(AccountError::message("This computer holds no vault key yet."));
  const int32_t newest = held.rbegin()->first;
  // With version 3 held and the roster on 4, the approval stops here; going on would sign the
  // entry with a key the log has already moved past.
  if (newest != roster.current_version) {
    return make_err(AccountError::message(
        "This computer's newest vault key isn't the one the roster log is on. Sync keys first."));
  }
  TQ_TRY(check_device_id(device_id));
  TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account, keys, "GET", "/v1/devices"));
  const Json* device = find_device(answer, device_id);
  if (!device) return make_err(AccountError::message("No such device."));
  if (account::text_member(*device, "state") != std::optional<std::string>("pending")) {
    return make_err(AccountError::message("That device is not waiting for approval."));
  }
  const auto sign_pub = account::decode_exact<32>(account::text_member(*device, "sign_pub").value_or(""));
  const auto agree_pub = account::decode_exact<32>(account::text_member(*device, "agree_pub").value_or(""));
  if (!sign_pub || !agree_pub) return make_err(AccountError::message("The device's keys are malformed."));
  // The roster entry ties this id to this signing key, so the two must agree before they are
  // signed together.
  if (crypto::sha256_hex(*sign_pub) != device_id) {
    return make_err(AccountError::message("The device's id does not match its key."));
  }
  // Presence on the roster is enough, active or not, because the map also keeps entries that are
  // no longer active. The local list adds keys rejected or removed from here, which may never have
  // been on the roster.
  if (account::contains_sign_pub(account.state.removed_sign_pubs, *sign_pub) ||
      roster.devices.count(std::string(device_id)) != 0) {
    return make_err(AccountError::message(
        "That device was removed before (or is already on the roster); it can't be approved again. Its owner must "
        "sign in fresh."));
  }
  // The fallback applies only when no key was held before the rotation step; held was checked to
  // be non-empty above, so its last element exists.
  auto expected = account::pairing_words(shown_for.value_or(account::vault_key_fingerprint(held.rbegin()->second)),
                                         *sign_pub, *agree_pub);
  bool match = expected.ok() && words.size() == expected->size();
  // Typed words are trimmed and lowered in ASCII before comparing, so " Apple " counts as "apple".
  // Their order matters, and a wrong number of words has already made match false, which keeps the
  // index within both lists.
  for (size_t i = 0; match && i < words.size(); ++i) match = lowered_trimmed(words[i]) == (*expected)[i];
  if (!match) {
    return make_err(AccountError::message("The pairing words don't match. Don't approve: check the words on the new device."));
  }
  TQ_ASSIGN_OR_RETURN(const PublicKey32 recovery_pub, account::load_recovery_pub(account));
  // The keys are wrapped for the same agree_pub that went into the pairing words, so what the
  // person compared also covers who can unwrap them.
  const account::WrapRecipient to{account_id, recovery_pub, device_id, *agree_pub, keys.agree_secret};
  auto wrapped = account::wrapped_key_items(held, to);
  if (!wrapped.ok()) return make_err(AccountError::from_crypto(std::move(wrapped).error()));
  // With head_seq 7 the entry becomes number 8 and carries the hash of entry 7. It is signed with
  // both the newest vault key's signing key and this computer's own.
  const account::RosterLogEntry entry = account::sign_roster_entry(
      account_id, static_cast<int64_t>(roster.head_seq) + 1, roster.head_hash, "add", newest,
      account::device_payload_text({std::string(device_id), *sign_pub, *agree_pub, std::nullopt}),
      account::vault_auth_signing_key(held.rbegin()->second), keys.signing);
  Json body = Json::object();
  body["wrapped"] = std::move(wrapped).value();
  body["roster_entry"] = account::roster_entry_json(entry);
  TQ_TRY(account::signed_call(account, keys, "POST", device_path(device_id, "/approve"), &body));
  TQ_TRY(account::refresh_roster(account));
  return {};
}

Status<AccountError> reject_device(Account& account, std::string_view device_id) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_TRY(check_device_id(device_id));
  // The key is read before the rejection is sent, and revoked devices are included so that one
  // already revoked can still be found and recorded.
  TQ_ASSIGN_OR_RETURN(const Json answer,
                      account::signed_call(account, keys, "GET", "/v1/devices?include_revoked=true"));
  std::optional<PublicKey32> verified;
  if (const Json* device = find_device(answer, device_id)) verified = verified_sign_pub(*device, device_id);
  TQ_TRY(account::signed_call(account, keys, "POST", device_path(device_id, "/reject")));
  // Recorded only after the service accepted the rejection. A device whose key didn't match its id
  // is still rejected, just not recorded.
  if (verified) TQ_TRY(record_removed_sign_pub(account, *verified));
  return {};
}

// Picks the history position that a "remove" entry names. Having seen 40 while the service's head
// is 50 gives 40; a head of 35 gives 35. With nothing seen yet the local position is 0.
int64_t removal_position(Account& account, const DeviceKeys& keys) {
  const std::optional<state::Seen> seen = sync::load_sync_seen(account);
  const int64_t local = seen ? std::max<int64_t>(seen->seq, 0) : 0;
  auto head = account::signed_call(account, keys, "GET", "/v1/sync/head");
  if (!head.ok() || !head->is_object()) return local;
  const int64_t head_seq = account::integer_member<int64_t>(*head, "head_seq").value_or(0);
  const std::string first_hash = account::text_member(*head, "first_hash").value_or("");
  if (head_seq < 1) return 0;
  // A different first hash means the service's history isn't the one this position was counted in,
  // so the number would mean nothing there and 0 is used.
  if (seen && !seen->first_hash.empty() && seen->first_hash != first_hash) return 0;
  return std::min(local, head_seq);
}

// Returns false for a plain DELETE without a roster entry, which is how the caller knows that no
// rotation is due.
Result<bool, AccountError> remove_device(Account& account, const DeviceKeys& keys, std::string_view device_id) {
  TQ_TRY(check_device_id(device_id));
  TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap held, account::load_vault_keys(account));
  auto plain_delete = [&]() -> Result<bool, AccountError> {
    TQ_TRY(account::signed_call(account, keys, "DELETE", device_path(device_id)));
    return false;
  };
  // Without a vault key there is nothing to sign a roster entry with.
  if (held.empty()) return plain_delete();
  TQ_ASSIGN_OR_RETURN(const Roster roster, account::refresh_roster(account));
  const auto listed = roster.devices.find(std::string(device_id));
  // A pending device, or one already removed from the roster, has no active entry to end, so the
  // service is simply asked to delete it.
  if (listed == roster.devices.end() || !listed->second.active()) return plain_delete();
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  const int32_t newest = held.rbegin()->first;
  const int64_t position = removal_position(account, keys);
  const account::RosterLogEntry entry = account::sign_roster_entry(
      account_id, static_cast<int64_t>(roster.head_seq) + 1, roster.head_hash, "remove", newest,
      account::remove_payload_text({std::string(device_id), position}),
      account::vault_auth_signing_key(held.rbegin()->second), keys.signing);
  Json body = Json::object();
  body["roster_entry"] = account::roster_entry_json(entry);
  TQ_TRY(account::signed_call(account, keys, "DELETE", device_path(device_id), &body));
  // The refresh takes in the entry just written, ready for the caller's rotation. It is skipped
  // when this computer removed itself, where the caller stops as well.
  if (device_id != keys.fingerprint()) TQ_TRY(account::refresh_roster(account));
  return true;
}

Result<bool, AccountError> remove_device_and_rotate(Account& account, std::string_view device_id) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_TRY(check_device_id(device_id));
  TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account, keys, "GET", "/v1/devices"));
  // Read before the deletion, since this list is asked for without revoked devices and may no
  // longer show it afterwards.
  std::optional<PublicKey32> verified;
  if (const Json* device = find_device(answer, device_id)) verified = verified_sign_pub(*device, device_id);
  TQ_ASSIGN_OR_RETURN(const bool wrote_entry, remove_device(account, keys, device_id));
  // Removing this computer itself ends here: its own key isn't put on the removed list, and no new
  // vault key is made by a computer that has just left.
  if (device_id == keys.fingerprint()) return false;
  if (verified) TQ_TRY(record_removed_sign_pub(account, *verified));
  if (!wrote_entry) return false;
  TQ_TRY(account::rotate_vault_key(account));
  return true;
}

CatchUp daemon_catch_up() {
  CatchUp c;
  c.sync_now = [] { return local_daemon_call("tavelquorn/sync_now", std::nullopt); };
  c.wait = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return c;
}

// Tries the removal at once and syncs only if the service answers sync_first. Each round then asks
// for a sync, waits, and runs the whole removal again, so that removal_position is worked out
// afresh from what has been synced by then. Any other error ends the loop immediately. With 12
// rounds of 10 seconds, the waits alone can take two minutes.
Result<bool, std::string> remove_device_after_sync(Account& account, std::string_view device_id,
                                                   const CatchUp& catch_up) {
  auto is_sync_first = [](const AccountError& e) {
    return e.kind == AccountError::Kind::kApi && e.api.code == "sync_first";
  };
  auto removed = remove_device_and_rotate(account, device_id);
  if (removed.ok()) return *removed;
  if (!is_sync_first(removed.error())) return make_err(removed.error().display());
  // daemon_catch_up leaves this callback unset, and calling an empty std::function throws.
  if (catch_up.before_first_round) catch_up.before_first_round();
  for (int round = 0; round < kCatchUpRounds; ++round) {
    auto synced = catch_up.sync_now();
    if (!synced.ok()) {
      return make_err("This computer is behind on sync and the TavelQuorn daemon isn't answering (" +
                      synced.error() + "). Start TavelQuorn, let it sync, then remove the device again.");
    }
    // The answer to sync_now isn't examined for progress; the pause gives the sync time to move
    // on, and the next attempt shows whether it was enough.
    catch_up.wait(kCatchUpWait);
    auto again = remove_device_and_rotate(account, device_id);
    if (again.ok()) return *again;
    if (!is_sync_first(again.error())) return make_err(again.error().display());
  }
  return make_err(std::string(
      "This computer couldn't catch up on sync, so the removal can't name a recent enough position. Check "
      "`tavelquorn_account sync-now`, or remove the device from another computer."));
}

// Keys that can't be loaded count as none held, so callers that must tell the two apart need
// held_vault_key_versions instead.
bool holds_vault_key(Account& account) {
  auto held = account::load_vault_keys(account);
  return held.ok() && !held->empty();
}

Result<std::vector<int32_t>, AccountError> held_vault_key_versions(Account& account) {
  TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap held, account::load_vault_keys(account));
  std::vector<int32_t> versions;
  for (const auto& [version, key] : held) versions.push_back(version);
  return versions;
}

Result<std::optional<std::string>, AccountError> newest_vault_fingerprint(Account& account) {
  TQ_ASSIGN_OR_RETURN(const std::optional<account::Fingerprint16> newest, newest_held_fingerprint(account));
  if (!newest) return std::optional<std::string>();
  return std::optional<std::string>(crypto::encode_base64url(*newest));
}

Result<std::vector<DeviceView>, AccountError> other_active_devices(Account& account, int64_t now_seconds) {
  TQ_ASSIGN_OR_RETURN(DeviceListing listing, device_listing(account));
  const Roster* roster = listing.roster ? &*listing.roster : nullptr;
  // A missing or unreadable time keeps the computer, so doubt counts in its favour. A time in the
  // future gives a negative difference and passes too, while one exactly 259,200 seconds old is
  // already out.
  const auto seen_lately = [&](const DeviceView& d) {
    if (!d.last_seen_at) return true;
    const auto seen = parse_time_seconds(*d.last_seen_at);
    return !seen || now_seconds - *seen < kRecentlySeenSeconds;
  };
  std::vector<DeviceView> kept;
  std::set<std::string> listed;
  for (DeviceView& d : listing.views) {
    // Noted before any filter, so that a computer dropped below as not seen lately isn't brought
    // back by the roster loop. It must also come before the move, which may empty d.id.
    listed.insert(d.id);
    if (d.is_this_device) continue;
    // The roster overrides the service's state both ways: a computer listed as active but not
    // active on the roster is dropped, and one active on the roster stays whatever state the
    // service gives.
    const bool on_account = roster ? roster->is_active_device(d.id) : d.state == "active";
    if (on_account && seen_lately(d)) kept.push_back(std::move(d));
  }
  // Adds active roster members that the service's list left out, so an omission there can't make a
  // computer disappear. The roster loop takes no name or time from anywhere, so the id stands in
  // as the name and last_seen_at stays empty.
  if (roster) {
    for (const auto& [id, device] : roster->devices) {
      if (!device.active() || id == listing.own_id || listed.count(id) != 0) continue;
      DeviceView unlisted;
      unlisted.id = id;
      unlisted.name = id;
      unlisted.state = "active";
      unlisted.roster_ok = true;
      kept.push_back(std::move(unlisted));
    }
  }
  return kept;
}

Result<std::vector<DeviceView>, AccountError> other_active_devices(Account& account) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  return other_active_devices(account, now);
}

}  // namespace tq::account_pages
