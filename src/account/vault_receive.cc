/*
 * Fetches the account's wrapped vault keys, checks them against the roster log and stores the ones
 * that pass. ensure_current_vault_key and receive_vault_keys both lead to
 * receive_vault_keys_with_roster, which does the checking. Accepted keys gather in its local map
 * "held", and the key store and account state are changed only after the last record is checked,
 * so a refusal on the way leaves both as they were. One recovery key is carried through every
 * opening, so the records opened in a receipt must agree on it.
 */
#include "account/vault_receive.h"

#include "account/key_wraps.h"
#include "account/roster_fetch.h"
#include "account/service_call.h"
#include "account/signed_text.h"
#include "account/vault_keys.h"
#include "account/wire_fields.h"
#include "crypto/base64url.h"
#include "crypto/secret.h"

namespace tq::account {

using Json = nlohmann::ordered_json;
namespace {

std::string numbered(const char* before, int32_t n, const char* after) {
  return before + std::to_string(n) + after;
}

bool same_bytes(crypto::ByteView a, crypto::ByteView b) {
  // The lengths are compared first, as std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Result<Json, AccountError> fetch_wrapped(const Account& account, const DeviceKeys& keys) {
  return signed_call(account, keys, "GET", "/v1/keys/wrapped");
}

}  // namespace

Status<AccountError> ensure_current_vault_key(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const Json answer, fetch_wrapped(account, keys));
  // An answer without the member counts as version 0, which is above no recorded version of 0 or
  // more, so nothing is received.
  const int64_t current = integer_member<int64_t>(answer, "current_version").value_or(0);
  if (current > account.state.vault_key_version) TQ_TRY(receive_vault_keys(account));
  return {};
}

bool awaits_approval(const AccountState& state) { return state.pending_fingerprint.has_value(); }

Result<VaultKey, AccountError> open_received_vault_key(const SenderContext& context, const WrappedVaultKey& record,
                                                       std::optional<PublicKey32>& seen_recovery_key) {
  // The sender's agreement key comes from the roster and not from the record, so a sender the
  // roster doesn't list can't be opened.
  const auto sender = context.devices.find(record.created_by);
  if (sender == context.devices.end()) {
    return make_err(AccountError::message(numbered("Vault key v", record.key_version, " names an unknown sender.")));
  }
  auto opened = unwrap_vault_key(record.blob, context.account_id, record.key_version, context.own.agree_secret.view(),
                                 context.own.sign_public(), sender->second.agree_pub);
  if (!opened.ok()) return make_err(AccountError::from_crypto(std::move(opened).error()));
  UnwrappedVaultKey unwrapped = std::move(opened).value();
  // Both values are computed again from the opened key. The record's claims were used before it
  // was opened, so they must describe this very key.
  const Fingerprint16 fingerprint = vault_key_fingerprint(unwrapped.vault_key.key);
  const PublicKey32 auth = vault_auth_pub(unwrapped.vault_key.key);
  if (record.fingerprint.size() != 16 || !same_bytes(fingerprint, record.fingerprint) ||
      record.vault_auth_pub.size() != 32 || !same_bytes(auth, record.vault_auth_pub)) {
    return make_err(
        AccountError::message(numbered("Vault key v", record.key_version, " doesn't match what the server reports.")));
  }
  if (seen_recovery_key && *seen_recovery_key != unwrapped.recovery_public_key) {
    return make_err(AccountError::message("Vault keys arrived with different recovery keys. Not accepted."));
  }
  // Set only after every check has passed, so a refused record never fixes the recovery key for
  // later ones.
  seen_recovery_key = unwrapped.recovery_public_key;
  return VaultKey{std::move(unwrapped.vault_key.key), record.key_version};
}

Result<int32_t, AccountError> receive_vault_keys(Account& account) {
  TQ_ASSIGN_OR_RETURN(const ReceivedVaultKeys received, receive_vault_keys_with_roster(account));
  return received.newest;
}

Result<ReceivedVaultKeys, AccountError> receive_vault_keys_with_roster(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, require_device_keys(account));
  TQ_ASSIGN_OR_RETURN(const std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(const Json answer, fetch_wrapped(account, keys));
  const std::vector<WrappedVaultKey> records = sorted_keys_field(answer);
  TQ_ASSIGN_OR_RETURN(VaultKeyMap held, load_vault_keys(account));
  // A computer signing in again after its removal may still hold the keys
  // it had then; it pairs like a new one all the same.
  const bool pairing = held.empty() || awaits_approval(account.state);

  // A computer waiting for approval has nothing to check the roster with
  // until the approved key is listed, so that wait is told before the
  // roster is looked at.
  const WrappedVaultKey* approved = nullptr;
  if (pairing) {
    const std::optional<std::string>& pending = account.state.pending_fingerprint;
    if (!pending) return make_err(AccountError::message("This computer holds no vault key and isn't pairing."));
    if (!account.state.pairing_confirmed) {
      return make_err(
          AccountError::message("Confirm on this computer that the other computer shows the same words first."));
    }
    // This matches only the fingerprint the service reports. The fingerprint of the key itself is
    // compared once the key has been opened.
    for (const WrappedVaultKey& r : records) {
      if (crypto::encode_base64url(r.fingerprint) == *pending) {
        approved = &r;
        break;
      }
    }
    if (!approved) return make_err(AccountError::message("The approved vault key hasn't arrived yet."));
  }

  // The roster is checked with the keys the service reports, overridden by
  // what the keys held here say: a computer with no key yet has only the
  // service's word, and the pairing below is its anchor.
  std::map<int32_t, PublicKey32> auth_keys;
  // A record whose public key isn't 32 bytes is left out, so the lookup finds nothing for that
  // version unless the key is held here.
  for (const WrappedVaultKey& r : records) {
    if (r.vault_auth_pub.size() == 32) {
      PublicKey32 key{};
      std::copy(r.vault_auth_pub.begin(), r.vault_auth_pub.end(), key.begin());
      auth_keys[r.key_version] = key;
    }
  }
  // With versions 1 to 3 reported and 1 and 2 held, only version 3 still rests on the service's
  // word.
  for (const auto& [version, key] : held) auth_keys[version] = vault_auth_pub(key);
  const VaultAuthLookup lookup = [&](int32_t version) -> std::optional<PublicKey32> {
    const auto it = auth_keys.find(version);
    if (it == auth_keys.end()) return std::nullopt;
    return it->second;
  };
  TQ_ASSIGN_OR_RETURN(const std::vector<RosterLogEntry> entries, fetch_roster_entries(account, keys));
  // Taken before the receipt changes the account, so that the end can tell whether the recorded
  // head has moved.
  const auto seen_head = stored_roster_head(account);
  TQ_ASSIGN_OR_RETURN(const Roster roster, check_own_roster(account, entries, lookup, seen_head));

  // Each version both held and listed must have the same fingerprint. A mismatch ends the receipt
  // before any record is opened; versions not held are left to the steps below.
  for (const WrappedVaultKey& r : records) {
    const auto it = held.find(r.key_version);
    if (it == held.end()) continue;
    if (r.fingerprint.size() != 16 || !same_bytes(vault_key_fingerprint(it->second), r.fingerprint)) {
      return make_err(AccountError::message(
          numbered("This computer's vault key v", r.key_version, " doesn't match the account's. Not syncing.")));
    }
  }

  // Holds references to the roster, the account id and the device keys, which all live until this
  // function returns.
  const SenderContext context{roster.devices, account_id, keys};
  std::optional<PublicKey32> seen_recovery;
  if (approved) {
    TQ_ASSIGN_OR_RETURN(VaultKey first, open_received_vault_key(context, *approved, seen_recovery));
    if (crypto::encode_base64url(vault_key_fingerprint(first.key)) != *account.state.pending_fingerprint) {
      return make_err(AccountError::message(
          "The vault key this computer received is not the one its pairing words were shown for. Not accepted."));
    }
    held[first.version] = std::move(first.key);
    // Endorsements run from an older version to the next, so they can't vouch for versions below
    // the approved one; those rest on having the same sender. If version 3 was approved, 1 and 2
    // are opened here and 4 is left to the next loop.
    for (const WrappedVaultKey& r : records) {
      if (r.key_version >= approved->key_version) continue;
      if (r.created_by != approved->created_by) {
        return make_err(AccountError::message(numbered(
            "Vault key v", r.key_version, " came from a different sender than the approved key. Not accepted.")));
      }
      TQ_ASSIGN_OR_RETURN(VaultKey older, open_received_vault_key(context, r, seen_recovery));
      held[older.version] = std::move(older.key);
    }
  }

  for (const WrappedVaultKey& r : records) {
    // Worked out anew for each record, because an accepted key raises it. Records must come in
    // ascending order: with 3 held, 4 and then 5 pass, but 5 before 4 is refused as a skip.
    const int32_t newest = held.empty() ? 0 : held.rbegin()->first;
    if (r.key_version <= newest) continue;
    if (r.key_version != newest + 1) {
      return make_err(AccountError::message(numbered("Vault key v", r.key_version, " skips a version. Not accepted.")));
    }
    // The public key in the log must equal the one in the record, and opening the record requires
    // its key to yield that same public key. Together they tie the opened key to the one the log
    // introduced.
    const auto introduced = roster.vault_auth_keys.find(r.key_version);
    if (introduced == roster.vault_auth_keys.end() || r.vault_auth_pub.size() != 32 ||
        !same_bytes(introduced->second, r.vault_auth_pub)) {
      return make_err(AccountError::message(numbered(
          "Vault key v", r.key_version, " was not introduced by an active device in the roster log. Not accepted.")));
    }
    Fingerprint16 fingerprint{};
    // A fingerprint of another length leaves zeros here, but the test below refuses it before the
    // signature is looked at.
    if (r.fingerprint.size() == 16) std::copy(r.fingerprint.begin(), r.fingerprint.end(), fingerprint.begin());
    const std::string chain = chain_signing_text(account_id, r.key_version, fingerprint, introduced->second);
    // Version 4 must be signed with the key derived from version 3. The map can't be empty here: a
    // computer that isn't pairing starts with keys, and a pairing one has just added the approved
    // key.
    if (r.fingerprint.size() != 16 ||
        !crypto::verify_ed25519(vault_auth_pub(held.rbegin()->second), crypto::bytes_of(chain), r.chain_signature)) {
      return make_err(AccountError::message("Vault key v" + std::to_string(r.key_version) + " isn't endorsed by v" +
                                            std::to_string(newest) + ". Not accepted."));
    }
    TQ_ASSIGN_OR_RETURN(VaultKey next, open_received_vault_key(context, r, seen_recovery));
    held[next.version] = std::move(next.key);
  }

  // Comes before the vault keys are stored, so a recovery key that differs from the stored one
  // stops the receipt with none of them written. It is unset when no record was opened.
  if (seen_recovery) TQ_TRY(save_recovery_pub(account, *seen_recovery));
  TQ_TRY(store_received_vault_key(account, held));
  account.state.vault_key_version = held.empty() ? 0 : held.rbegin()->first;
  // Pairing ends only after the keys are stored. If storing fails, the pending fingerprint remains
  // and the next receipt pairs again.
  if (pairing) {
    account.state.device_state = "active";
    account.state.pending_fingerprint.reset();
    account.state.pairing_confirmed = false;
  }
  TQ_TRY(save_account(account));
  ReceivedVaultKeys received{account.state.vault_key_version, std::nullopt};
  // In any other state the receipt ends without a roster and records no head.
  if (account.state.device_state == std::optional<std::string>("active")) {
    // The history check is a function of the log, the keys it is checked
    // with and the seen head alone: when the keys now held are exactly the
    // ones the first check used (no version the service alone vouched for)
    // and the seen head is the same, checking again would give the same
    // roster. Any other difference checks the log again with the held keys.
    TQ_ASSIGN_OR_RETURN(const auto held_auth, held_vault_auth_keys(account));
    // The two can differ when the service lists a version this computer skipped. With 2 and 3 held
    // and 1 listed as well, the first check had a key for 1 that isn't held, so the log is
    // verified again.
    if (held_auth == auth_keys && stored_roster_head(account) == seen_head) {
      received.roster = roster;
    } else {
      TQ_ASSIGN_OR_RETURN(Roster verified, verify_account_roster(account, entries));
      received.roster = std::move(verified);
    }
    // Both branches have set the roster by now, so it can be dereferenced.
    TQ_TRY(record_roster_head(account, *received.roster));
  }
  return received;
}

}  // namespace tq::account
