/*
 * Rebuilds this computer's hold on the vault keys and enters it in the roster, either from a typed
 * phrase or from keys it already has. Both entry points run the same course: load the device keys
 * and account id, gather a map from version to key, check the fetched roster log against it, build
 * one request with entry_request, post it, and only then change the account state. The phrase path
 * fills the map from the service's records and stores it after the post; the rejoin path reads it
 * from the key store. Both then reset the saved roster position and refresh the roster.
 */
#include "account_pages/vault_recovery.h"

#include "account/device_keys.h"
#include "account/key_wraps.h"
#include "account/recovery_phrase.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/signed_text.h"
#include "account/vault_keys.h"
#include "account/wrapped_key_items.h"
#include "account/wrapped_vault_key.h"
#include "account_pages/page_text.h"
#include "crypto/base64url.h"

namespace tq::account_pages {

using account::DeviceKeys;
using account::PublicKey32;
using account::Roster;
using account::VaultKeyMap;
using Json = nlohmann::ordered_json;

namespace {

// The sizes are compared first, so the std::equal call, which takes no end for b, can't read past
// it.
bool same_bytes(crypto::ByteView a, crypto::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The returned function keeps a reference to keys, so the map must outlive it; both callers pass a
// local that does. A version the map lacks gives nullopt.
account::VaultAuthLookup lookup_of(const VaultKeyMap& keys) {
  return [&keys](int32_t version) -> std::optional<PublicKey32> {
    const auto it = keys.find(version);
    if (it == keys.end()) return std::nullopt;
    return account::vault_auth_pub(it->second);
  };
}

// The recover or rejoin request: the keys sealed for this computer, the
// proof by the newest key, and the roster entry that brings it in.
Result<Json, AccountError> entry_request(const std::string& account_id, const DeviceKeys& keys,
                                         const VaultKeyMap& vault, const PublicKey32& recovery_pub,
                                         const Roster& roster, const char* kind,
                                         const crypto::Ed25519SigningKey& authorising) {
  const std::string device_id = keys.fingerprint();
  const PublicKey32 agree_pub = keys.agree_public();
  const account::WrapRecipient self{account_id, recovery_pub, device_id, agree_pub, keys.agree_secret};
  auto wrapped = account::wrapped_key_items(vault, self);
  if (!wrapped.ok()) return make_err(AccountError::from_crypto(std::move(wrapped).error()));
  // The last map entry is taken as the newest version. This needs a map that isn't empty, which
  // both callers make sure of before they get here.
  const auto& [newest_version, newest_key] = *vault.rbegin();
  // The entry continues the log from its head: with head_seq 7 it becomes number 8 and carries the
  // head's hash. The key version stays the current one, since a device is added and no key is
  // rotated. The payload names no recovery key; only the genesis entry made at vault creation
  // does.
  const account::RosterLogEntry entry = account::sign_roster_entry(
      account_id, static_cast<int64_t>(roster.head_seq) + 1, roster.head_hash, kind, roster.current_version,
      account::device_payload_text({device_id, keys.sign_public(), agree_pub, std::nullopt}), authorising,
      keys.signing);
  Json body = Json::object();
  body["wrapped"] = std::move(wrapped).value();
  // The signature shows that this computer holds the newest key without sending the key, and its
  // text ties it to this account, device and version.
  body["proof"] = crypto::encode_base64url(account::sign_with_vault_auth(
      newest_key, account::recover_signing_text(account_id, device_id, newest_version)));
  body["roster_entry"] = account::roster_entry_json(entry);
  return body;
}

// Changes only the state in memory; both callers save the account right after.
void forget_roster_head_and_pairing(account::AccountState& state) {
  state.device_state = "active";
  state.pending_fingerprint.reset();
  state.pairing_confirmed = false;
  state.roster_head_seq = 0;
  state.roster_head_hash.reset();
}

}  // namespace

Status<AccountError> recover_with_phrase(Account& account, std::string_view typed_phrase) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  const crypto::SecretBytes phrase = normalize_phrase(typed_phrase);
  auto opened_entropy = account::phrase_to_entropy(
      std::string_view(reinterpret_cast<const char*>(phrase.data()), phrase.size()));
  if (!opened_entropy.ok()) return make_err(AccountError::from_crypto(std::move(opened_entropy).error()));
  const account::RecoveryEntropy entropy = std::move(opened_entropy).value();

  TQ_ASSIGN_OR_RETURN(const Json answer, account::signed_call(account, keys, "GET", "/v1/keys/recovery"));
  const std::vector<account::WrappedVaultKey> records = account::sorted_keys_field(answer);
  // Stopping here also guarantees that the map built below has a last entry.
  if (records.empty()) return make_err(AccountError::message("This account has no vault to recover."));
  const PublicKey32 recovery_pub = account::derive_recovery_key(entropy, account_id);
  const crypto::Ed25519SigningKey recovery_signer = account::derive_recovery_sign_key(entropy, account_id);

  VaultKeyMap recovered;
  // n is the version expected next, counted from 1. Versions 1, 2, 4 fail at the third record,
  // where n is 3; a list starting at 2, or a repeated version, fails too.
  int32_t n = 1;
  for (const account::WrappedVaultKey& record : records) {
    const std::string v = std::to_string(record.key_version);
    if (record.key_version != n) {
      return make_err(AccountError::message("The server's key versions aren't contiguous. Not recovering."));
    }
    auto opened = account::open_recovery_blob(record.blob, account_id, record.key_version, entropy);
    if (!opened.ok()) return make_err(AccountError::from_crypto(std::move(opened).error()));
    const account::VaultKey key = std::move(opened).value();
    const account::Fingerprint16 fingerprint = account::vault_key_fingerprint(key.key);
    const PublicKey32 auth = account::vault_auth_pub(key.key);
    // Both values are recomputed from the opened key, so the record's own claims count only when
    // they agree with it.
    if (!same_bytes(fingerprint, record.fingerprint) || !same_bytes(auth, record.vault_auth_pub)) {
      return make_err(AccountError::message("Recovered key v" + v + " doesn't match what the server reports."));
    }
    // Version 1 must be endorsed by the phrase's signing key, and each later one by the version
    // before it. For n = 3 the endorser comes from recovered.at(2), which is there because each
    // pass stores its key before n grows.
    const PublicKey32 endorser = n == 1 ? recovery_signer.public_key() : account::vault_auth_pub(recovered.at(n - 1));
    const std::string chain = account::chain_signing_text(account_id, n, fingerprint, auth);
    if (!crypto::verify_ed25519(endorser, crypto::bytes_of(chain), record.chain_signature)) {
      return make_err(AccountError::message("Recovered key v" + v + " isn't part of this phrase's key chain. Not recovering."));
    }
    recovered[n] = key.key;
    ++n;
  }

  TQ_ASSIGN_OR_RETURN(const std::vector<account::RosterLogEntry> entries, account::fetch_roster_entries(account, keys));
  auto checked = account::check_roster_history(account_id, entries, lookup_of(recovered), std::nullopt);
  if (!checked.ok()) return make_err(AccountError::message(std::move(checked).error()));
  const Roster roster = std::move(checked).value();
  // Ties the log to the typed phrase; a log that names no recovery key is refused as well.
  if (!roster.recovery_key || *roster.recovery_key != recovery_signer.public_key()) {
    return make_err(AccountError::message("The vault's roster log wasn't started with this recovery phrase. Not recovering."));
  }
  const int32_t newest = recovered.rbegin()->first;
  // The blobs and the log are fetched separately. Blobs up to version 2 with a log at version 3
  // would leave this computer without the current key.
  if (roster.current_version != newest) {
    return make_err(AccountError::message("The roster log and the vault key versions disagree. Not recovering."));
  }
  TQ_ASSIGN_OR_RETURN(const Json body,
                      entry_request(account_id, keys, recovered, recovery_pub, roster, "recover", recovery_signer));
  TQ_TRY(account::signed_call(account, keys, "POST", "/v1/keys/recover", &body));

  auto stored = account.keystore->set(account::account_entry_name(account, "recovery-pub"), recovery_pub);
  if (!stored.ok()) return make_err(AccountError::keystore(std::move(stored).error()));
  {
    // The lock covers just the key map's write and is released at the closing brace, before
    // account.json is saved.
    TQ_ASSIGN_OR_RETURN(const platform::FileLock lock, account::lock_account_files(account.folder));
    TQ_TRY(account::save_vault_keys(account, recovered));
  }
  account.state.vault_key_version = newest;
  forget_roster_head_and_pairing(account.state);
  TQ_TRY(account::save_account(account));
  TQ_TRY(account::refresh_roster(account));
  return {};
}

Status<AccountError> rejoin_vault(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const VaultKeyMap held, account::load_vault_keys(account));
  if (held.empty()) return make_err(AccountError::message("This computer holds no vault key."));
  TQ_ASSIGN_OR_RETURN(const PublicKey32 recovery_pub, account::load_recovery_pub(account));
  TQ_ASSIGN_OR_RETURN(const std::vector<account::RosterLogEntry> entries, account::fetch_roster_entries(account, keys));
  auto checked = account::check_roster_history(account_id, entries, lookup_of(held), std::nullopt);
  if (!checked.ok()) return make_err(AccountError::message(std::move(checked).error()));
  const Roster roster = std::move(checked).value();
  // A computer holding versions up to 2 when the log is at 3 missed a rotation, so its newest key
  // can't authorise an entry.
  if (!roster.recovery_key || roster.current_version != held.rbegin()->first) {
    return make_err(AccountError::message("This computer's vault key is not the current one."));
  }
  // A single active device is enough to refuse; the request goes ahead only when the roster lists
  // none.
  for (const auto& [id, device] : roster.devices) {
    if (device.active()) return make_err(AccountError::message("Another computer is active and must approve this one."));
  }
  // No phrase is at hand here, so the newest held vault key signs in place of the recovery signing
  // key.
  const crypto::Ed25519SigningKey authorising = account::vault_auth_signing_key(held.rbegin()->second);
  TQ_ASSIGN_OR_RETURN(const Json body, entry_request(account_id, keys, held, recovery_pub, roster, "rejoin", authorising));
  TQ_TRY(account::signed_call(account, keys, "POST", "/v1/keys/rejoin", &body));
  forget_roster_head_and_pairing(account.state);
  TQ_TRY(account::save_account(account));
  (void)account::refresh_roster(account);
  return {};
}

}  // namespace tq::account_pages
