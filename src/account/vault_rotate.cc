/*
 * Replaces the newest vault key with a random one and tells the service in a single request. The
 * checks come first: the newest held key must match the roster's current version and this computer
 * must be active there. The new key is then sealed for recovery and for each target device, and
 * signed three ways: by the old key, by itself, and in a roster entry. Local storage changes only
 * after the request succeeds, so an earlier failure leaves the new key unused.
 */
#include "account/vault_rotate.h"

#include "account/device_keys.h"
#include "account/key_wraps.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/signed_text.h"
#include "account/vault_keys.h"
#include "account/wrapped_key_items.h"
#include "account/vault_receive.h"
#include "crypto/base64url.h"

namespace tq::account {

using Json = nlohmann::ordered_json;
namespace {

struct WrapTarget {
  std::string device_id;
  PublicKey32 agree_pub{};
};

}  // namespace

Result<int32_t, AccountError> rotate_vault_key(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_TRY(ensure_current_vault_key(account));
  TQ_ASSIGN_OR_RETURN(const VaultKeyMap held, load_vault_keys(account));
  if (held.empty()) return make_err(AccountError::message("No vault key on this computer."));
  // The map is ordered by version, so its last entry is the newest key: holding versions 1, 2 and
  // 3 gives 3 here and 4 for the next key. The empty check above must stay before this.
  const int32_t version = held.rbegin()->first;
  const Secret32& previous = held.rbegin()->second;
  TQ_ASSIGN_OR_RETURN(const PublicKey32 recovery_pub, load_recovery_pub(account));
  TQ_ASSIGN_OR_RETURN(const Roster roster, refresh_roster(account));
  // The new roster entry extends the fetched head and the chain signature comes from the held key,
  // so both must be on the same version.
  if (version != roster.current_version) {
    return make_err(AccountError::message(
        "This computer's newest vault key isn't the one the roster log is on. Sync keys first."));
  }
  const std::string own_id = keys.fingerprint();
  if (!roster.is_active_device(own_id)) {
    return make_err(AccountError::message("This computer is not on the vault's roster, so it can't rotate the key."));
  }
  std::vector<WrapTarget> targets;
  for (const auto& [id, device] : roster.devices) {  // the map keeps ids in ascending order
    if (!device.active()) continue;
    // One device that the two records disagree on stops the whole rotation, before a key is made,
    // instead of being left out of the targets.
    if (contains_sign_pub(account.state.removed_sign_pubs, device.sign_pub)) {
      return make_err(AccountError::message("The roster log still lists device " + id +
                                            " as active although this computer removed it. Not rotating to it."));
    }
    targets.push_back({id, device.agree_pub});
  }

  const VaultKey next{crypto::random_secret32(), version + 1};
  const Fingerprint16 fingerprint = vault_key_fingerprint(next.key);
  const PublicKey32 next_auth = vault_auth_pub(next.key);
  // The outgoing key signs the new version, fingerprint and public key, which ties the new key to
  // the one before it.
  const crypto::Signature64 chain =
      sign_with_vault_auth(previous, chain_signing_text(account_id, next.version, fingerprint, next_auth));

  Json wrapped = Json::array();
  {
    auto blob = wrap_for_recovery(next, account_id, recovery_pub);
    if (!blob.ok()) return make_err(AccountError::from_crypto(std::move(blob).error()));
    wrapped.push_back(wrap_target_json("recovery", "recovery", *blob));
  }
  for (const WrapTarget& target : targets) {
    // The list includes this computer, since it is active on the roster. One failed wrap ends the
    // rotation before anything is sent.
    auto blob = wrap_vault_key(next, recovery_pub, account_id, target.device_id, target.agree_pub,
                               keys.agree_secret.view());
    if (!blob.ok()) return make_err(AccountError::from_crypto(std::move(blob).error()));
    wrapped.push_back(wrap_target_json("device", target.device_id, *blob));
  }

  const crypto::Ed25519SigningKey next_signer = vault_auth_signing_key(next.key);
  // The entry continues the fetched log: with the head at sequence 7 it takes 8 and carries that
  // head's hash. The new vault key and this device's signing key both sign it.
  const RosterLogEntry entry =
      sign_roster_entry(account_id, static_cast<int64_t>(roster.head_seq) + 1, roster.head_hash, "rotate",
                        next.version, rotate_payload_text({fingerprint, next_auth}), next_signer, keys.signing);
  // Signed with the new key itself, which shows that the sender holds it and not just its public
  // half.
  const crypto::Signature64 proof =
      sign_with_vault_auth(next.key, rotate_signing_text(account_id, next.version, fingerprint));

  Json body = Json::object();
  body["version"] = next.version;
  body["fingerprint"] = crypto::encode_base64url(fingerprint);
  body["vault_auth_pub"] = crypto::encode_base64url(next_auth);
  body["proof"] = crypto::encode_base64url(proof);
  body["chain_signature"] = crypto::encode_base64url(chain);
  body["wrapped"] = std::move(wrapped);
  body["roster_entry"] = roster_entry_json(entry);
  // Published first, adopted second: a key held here before the service
  // took it could seal a sync round in another process, and a refusal would
  // then leave that batch sealed with a key nobody keeps. A failure to keep
  // it after the service took it loses nothing: this computer's own wrap of
  // it is on the service, and the next key sync receives it.
  TQ_TRY(signed_call(account, keys, "POST", "/v1/keys/rotate", &body));
  VaultKeyMap added;
  added[next.version] = next.key;
  TQ_TRY(store_received_vault_key(account, added));

  // Recorded only after the key is stored, so the saved version doesn't name a key that storing
  // failed to keep. An error from here on reaches the caller although the service has already
  // rotated.
  account.state.vault_key_version = next.version;
  TQ_TRY(save_account(account));
  TQ_TRY(refresh_roster(account));
  return next.version;
}

}  // namespace tq::account
