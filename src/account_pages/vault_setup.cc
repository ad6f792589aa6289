/*
 * Makes the first vault key and its recovery entropy, registers them with the service, and removes
 * them again on a reset or retirement. create_vault stores both secrets before it sends the
 * creation request, so a later call can pick up an interrupted run from the key store;
 * finish_vault_creation then records the version and turns the entropy into words. The entropy
 * stays stored after that, so pending_recovery_words can give the words again until one of the
 * deleting functions removes it. The account state's vault_key_version is set to 1 when creation
 * finishes and back to 0 by a reset or retirement.
 */
#include "account_pages/vault_setup.h"

#include "account/device_keys.h"
#include "account/key_wraps.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/signed_text.h"
#include "account/vault_keys.h"
#include "account/wrapped_key_items.h"
#include "account/wire_fields.h"
#include "account_pages/devices.h"
#include "crypto/base64url.h"
#include "crypto/secret.h"

namespace tq::account_pages {

using account::DeviceKeys;
using account::PublicKey32;
using account::VaultKeyMap;
using Json = nlohmann::ordered_json;

namespace {

// These are combined with the account by account_entry_name to name key store entries. Changing
// one would leave entries stored under the old name unfound.
constexpr std::string_view kVaultKeysBase = "vault-keys";
constexpr std::string_view kPendingRecoveryBase = "pending-recovery";
constexpr std::string_view kRecoveryPubBase = "recovery-pub";
constexpr std::string_view kRetiredBase = "vault-keys-retired";

// Stops at the first removal that fails, so the bases listed after it are not tried.
Status<AccountError> delete_account_entries(Account& account, std::initializer_list<std::string_view> bases) {
  for (std::string_view base : bases) {
    auto removed = account.keystore->remove(account::account_entry_name(account, base));
    if (!removed.ok()) return make_err(AccountError::keystore(std::move(removed).error()));
  }
  return {};
}

// An error means the key store failed; an empty optional means there is no such entry. Callers
// rely on the difference.
Result<std::optional<crypto::SecretBytes>, AccountError> read_entry(Account& account, std::string_view base) {
  auto value = account.keystore->get(account::account_entry_name(account, base));
  if (!value.ok()) return make_err(AccountError::keystore(std::move(value).error()));
  return std::move(value).value();
}

AccountError bad_entropy() {
  return AccountError::from_crypto(account::CryptoError::malformed("recovery entropy must be 32 bytes"));
}

// The key-creation request of version 1: proof, chain link by the recovery
// signing key, the wraps to this computer and to the recovery key, and the
// roster's genesis entry.
Result<Json, AccountError> creation_request(const std::string& account_id, const DeviceKeys& keys,
                                            const account::VaultKey& vault, const account::RecoveryEntropy& entropy) {
  const account::Fingerprint16 fingerprint = account::vault_key_fingerprint(vault.key);
  const PublicKey32 auth = account::vault_auth_pub(vault.key);
  const PublicKey32 recovery_pub = account::derive_recovery_key(entropy, account_id);
  const crypto::Ed25519SigningKey recovery_signer = account::derive_recovery_sign_key(entropy, account_id);
  const std::string device_id = keys.fingerprint();
  const PublicKey32 agree_pub = keys.agree_public();
  auto to_device = account::wrap_vault_key(vault, recovery_pub, account_id, device_id, agree_pub, keys.agree_secret.view());
  if (!to_device.ok()) return make_err(AccountError::from_crypto(std::move(to_device).error()));
  // This second wrap is what lets recover_with_phrase get the key back from the phrase alone.
  auto to_recovery = account::wrap_for_recovery(vault, account_id, recovery_pub);
  if (!to_recovery.ok()) return make_err(AccountError::from_crypto(std::move(to_recovery).error()));
  // The first entry has no predecessor, so it takes number 1 and an empty digest for the previous
  // hash. Its payload also carries the recovery signing public key, the one recover_with_phrase
  // expects the roster to name.
  const account::RosterLogEntry genesis = account::sign_roster_entry(
      account_id, 1, account::Digest32{}, "genesis", 1,
      account::device_payload_text({device_id, keys.sign_public(), agree_pub, recovery_signer.public_key()}),
      account::vault_auth_signing_key(vault.key), keys.signing);
  Json body = Json::object();
  body["version"] = 1;
  body["fingerprint"] = crypto::encode_base64url(fingerprint);
  body["vault_auth_pub"] = crypto::encode_base64url(auth);
  body["proof"] = crypto::encode_base64url(
      account::sign_with_vault_auth(vault.key, account::rotate_signing_text(account_id, 1, fingerprint)));
  // Signed by the phrase's key, not the vault key that signs the proof above. recover_with_phrase
  // verifies this signature over the same text when it checks version 1.
  body["chain_signature"] = crypto::encode_base64url(
      recovery_signer.sign(crypto::bytes_of(account::chain_signing_text(account_id, 1, fingerprint, auth))));
  Json wrapped = Json::array();
  wrapped.push_back(account::wrap_target_json("device", device_id, *to_device));
  wrapped.push_back(account::wrap_target_json("recovery", "recovery", *to_recovery));
  body["wrapped"] = std::move(wrapped);
  body["roster_entry"] = account::roster_entry_json(genesis);
  return body;
}

// A failure that leaves the made keys stored needs them gone instead.
Err<AccountError> discard_then(Account& account, AccountError failure) {
  // If the keys can't be removed, that error replaces the original failure, because the caller
  // then still has them stored.
  auto discarded = discard_new_vault_keys(account);
  if (!discarded.ok()) return make_err(std::move(discarded).error());
  return make_err(std::move(failure));
}

}  // namespace

Result<std::vector<std::string>, AccountError> create_vault(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const VaultKeyMap held, account::load_vault_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::optional<crypto::SecretBytes> pending, read_entry(account, kPendingRecoveryBase));

  account::VaultKey vault;
  account::RecoveryEntropy entropy;
  // Pending entropy beside version 1 alone means an earlier run's secrets are used again, so a
  // vault the service already accepted keeps its key and words. Version 1 without pending entropy,
  // or versions 1 and 2 together, are refused below.
  if (pending && held.size() == 1 && held.begin()->first == 1) {
    if (pending->size() != account::RecoveryEntropy::size()) return make_err(bad_entropy());
    vault = {held.begin()->second, 1};
    entropy = account::RecoveryEntropy(pending->view());
  } else if (!held.empty()) {
    return make_err(AccountError::message("This computer already holds a vault key."));
  } else {
    vault = {crypto::random_secret32(), 1};
    entropy = crypto::random_secret32();
    // The entropy is stored before the key map. If the run stops between the two, the next call
    // finds no key and starts afresh; the other order could leave a key without its entropy, which
    // the branch above refuses.
    auto stored = account.keystore->set(account::account_entry_name(account, kPendingRecoveryBase), entropy.view());
    if (!stored.ok()) return make_err(AccountError::keystore(std::move(stored).error()));
    VaultKeyMap first;
    first[1] = vault.key;
    TQ_TRY(account::save_vault_keys(account, first));
  }
  const std::string fingerprint = crypto::encode_base64url(account::vault_key_fingerprint(vault.key));

  TQ_ASSIGN_OR_RETURN(const Json devices, account::signed_call(account, keys, "GET", "/v1/devices"));
  // An answer that isn't an object, or lacks the number, counts as version 0, meaning no vault
  // yet.
  const int64_t service_version =
      devices.is_object() ? account::integer_member<int64_t>(devices, "vault_key_version").value_or(0) : 0;
  if (service_version >= 1) {
    // A match means an earlier request got through, perhaps with its answer lost, so only the
    // local part remains. A missing fingerprint compares unequal and takes the path below.
    if (account::text_member(devices, "vault_fingerprint") == std::optional<std::string>(fingerprint)) {
      return finish_vault_creation(account, entropy);
    }
    return discard_then(account, AccountError::message("This account already has a vault, created elsewhere."));
  }
  TQ_ASSIGN_OR_RETURN(const Json body, creation_request(account_id, keys, vault, entropy));
  auto sent = account::signed_call(account, keys, "POST", "/v1/keys/rotate", &body);
  if (!sent.ok()) {
    AccountError failure = std::move(sent).error();
    // A 4xx status, such as 409, is taken as a refusal, so the new keys are discarded. After a 500
    // or a lost connection the vault may exist, so the keys stay and the next call settles it by
    // comparing fingerprints.
    if (failure.kind == AccountError::Kind::kApi && failure.api.status >= 400 && failure.api.status <= 499) {
      return discard_then(account, std::move(failure));
    }
    return make_err(AccountError::message("Couldn't confirm the vault was created (" + failure.display() +
                                          "). Nothing is lost: try again."));
  }
  return finish_vault_creation(account, entropy);
}

// Works from the entropy alone, so a fresh creation and one found already done end the same way
// and give the same words.
Result<std::vector<std::string>, AccountError> finish_vault_creation(Account& account,
                                                                     const account::RecoveryEntropy& entropy) {
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_TRY(account::save_recovery_pub(account, account::derive_recovery_key(entropy, account_id)));
  account.state.vault_key_version = 1;
  // Saved before the roster refresh, whose result is dropped: the vault exists by now and the
  // words must still reach the caller.
  TQ_TRY(account::save_account(account));
  (void)account::refresh_roster(account);
  return account::entropy_to_phrase(entropy);
}

// The recovery public key isn't listed because create_vault discards only before
// finish_vault_creation has saved it.
Status<AccountError> discard_new_vault_keys(Account& account) {
  return delete_account_entries(account, {kVaultKeysBase, kPendingRecoveryBase});
}

Result<std::optional<std::vector<std::string>>, AccountError> pending_recovery_words(Account& account) {
  using Words = std::optional<std::vector<std::string>>;
  // At version 0 creation hasn't finished, so any stored entropy may belong to a vault the service
  // never accepted, and its words are held back.
  if (account.state.vault_key_version == 0) return Words();
  TQ_ASSIGN_OR_RETURN(const std::optional<crypto::SecretBytes> pending, read_entry(account, kPendingRecoveryBase));
  if (!pending) return Words();
  if (pending->size() != account::RecoveryEntropy::size()) return make_err(bad_entropy());
  return Words(account::entropy_to_phrase(account::RecoveryEntropy(pending->view())));
}

// Afterwards pending_recovery_words returns nothing, and create_vault can no longer resume with
// the held key.
Status<AccountError> clear_pending_recovery(Account& account) {
  return delete_account_entries(account, {kPendingRecoveryBase});
}

Status<AccountError> reset_account_vault(Account& account, std::string_view confirmation) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  Json body = Json::object();
  body["confirm"] = confirmation;
  // The proof is added only when the account id is known and a key can be loaded. Failing to load
  // one is no error here; the request then carries the confirmation alone.
  if (account.state.account_id) {
    auto held = account::load_vault_keys(account);
    if (held.ok() && !held->empty()) {
      const auto& [version, key] = *held->rbegin();
      body["proof"] = crypto::encode_base64url(account::sign_with_vault_auth(
          key, account::recover_signing_text(*account.state.account_id, keys.fingerprint(), version)));
    }
  }
  TQ_TRY(account::signed_call(account, keys, "POST", "/v1/keys/reset-vault", &body));
  // Local entries go only after the service has accepted the reset, so a refused request leaves
  // the keys in place.
  TQ_TRY(delete_account_entries(account, {kVaultKeysBase, kRecoveryPubBase, kPendingRecoveryBase}));
  account.state.vault_key_version = 0;
  account.state.device_state = "active";
  account.state.pending_fingerprint.reset();
  account.state.pairing_confirmed = false;
  account.state.roster_head_seq = 0;
  account.state.roster_head_hash.reset();
  return account::save_account(account);
}

// The local checks come first, so the device list is fetched only when they pass. False covers
// every other outcome, including a reset that failed partway.
bool reset_vault_if_last_computer(Account& account) {
  auto held = account::load_vault_keys(account);
  if (!held.ok() || held->empty()) return false;
  if (account.state.device_state != std::optional<std::string>("active")) return false;
  auto others = other_active_devices(account);
  // A list that can't be fetched is treated like one with other computers in it: no reset.
  if (!others.ok() || !others->empty()) return false;
  return reset_account_vault(account, kNewVaultConfirmation).ok();
}

// Makes no service call and, unlike reset_account_vault, leaves device_state as it was.
Status<AccountError> retire_local_vault_keys(Account& account) {
  TQ_ASSIGN_OR_RETURN(const std::optional<crypto::SecretBytes> map, read_entry(account, kVaultKeysBase));
  if (map) {
    // The stored bytes are copied unparsed to the retired entry before the original is deleted,
    // and a failed copy returns early, so the keys aren't lost. With no map stored, the retired
    // entry is left untouched.
    auto kept = account.keystore->set(account::account_entry_name(account, kRetiredBase), map->view());
    if (!kept.ok()) return make_err(AccountError::keystore(std::move(kept).error()));
  }
  TQ_TRY(delete_account_entries(account, {kVaultKeysBase, kRecoveryPubBase, kPendingRecoveryBase}));
  account.state.vault_key_version = 0;
  account.state.pending_fingerprint.reset();
  account.state.pairing_confirmed = false;
  account.state.roster_head_seq = 0;
  account.state.roster_head_hash.reset();
  return account::save_account(account);
}

}  // namespace tq::account_pages
