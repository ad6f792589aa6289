/*
 * Takes this computer through sign-in and sign-out, between the account service, the key store and
 * the saved account state. A start request goes out unsigned; complete_sign_in then enrols the
 * device keys, saves the answer and picks the outcome from the device state and the vault keys
 * held here: first device, active, or pairing words. Those words derive from a fingerprint kept in
 * the state, so they stay the same from call to call until the vault key is found changed. Signing
 * out ends the session while the device keys can still sign, then deletes key store entries, and
 * saves the cleared state last.
 */
#include "account_pages/sign_in.h"

#include "account/device_keys.h"
#include "account/service_call.h"
#include "account/signed_text.h"
#include "account/vault_keys.h"
#include "account/vault_receive.h"
#include "account/wire_fields.h"
#include "account_pages/devices.h"
#include "account_pages/vault_recovery.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "base/version.h"
#include "crypto/base64url.h"
#include "crypto/secret.h"
#include "crypto/sha256.h"
#include "platform/identity.h"

namespace tq::account_pages {

using account::DeviceKeys;
using Json = nlohmann::ordered_json;

namespace {

// The null argument means no signature: these calls come before sign-in is complete, when this
// computer may have no keys yet.
Result<Json, AccountError> unsigned_post(const Account& account, std::string_view path, const Json& body) {
  TQ_ASSIGN_OR_RETURN(const account::ApiClient client, account::account_client(account));
  auto answer = client.post(path, body, nullptr);
  if (!answer.ok()) return make_err(AccountError::from_api(std::move(answer).error()));
  return std::move(answer).value();
}

// A missing member or one that isn't text reads as "", so a lacking start_id is not reported as an
// error here.
std::string text_or_empty(const Json& answer, const char* name) {
  return answer.is_object() ? account::text_member(answer, name).value_or("") : std::string();
}

// The other account's e-mail while signed in to one, else nothing.
Status<AccountError> refuse_other_account(const Account& account, const std::string& email) {
  // Both the e-mail and the account id have to be stored. Signing out clears the id but leaves the
  // e-mail, so another address is accepted afterwards. The comparison is exact, so callers pass a
  // normalized address.
  const auto& stored = account.state.email;
  if (stored && account.state.account_id && *stored != email) {
    return make_err(AccountError::message("This computer is signed in as " + *stored +
                                          ". Sign out first to use another account."));
  }
  return {};
}

// This computer's device keys, made and stored on the first sign-in (they
// stay stored whatever happens next, so a retry enrols the same pair).
Result<DeviceKeys, AccountError> device_keys_for_sign_in(Account& account) {
  // A key store that fails to answer ends the sign-in here; only a clear "none" leads to new keys,
  // so an enrolled pair isn't replaced because of a read error.
  TQ_ASSIGN_OR_RETURN(std::optional<DeviceKeys> stored, DeviceKeys::load(*account.keystore));
  if (stored) return std::move(*stored);
  const crypto::Secret32 seed = crypto::random_secret32();
  const crypto::Secret32 agree = crypto::random_secret32();
  // Stored before the keys are handed out, so the service never hears of a pair this computer
  // could not keep.
  TQ_TRY(DeviceKeys::store(*account.keystore, seed, agree));
  return DeviceKeys{crypto::Ed25519SigningKey(seed), agree};
}

Json device_record(const DeviceKeys& keys, const std::string& email) {
  const account::PublicKey32 agree_pub = keys.agree_public();
  // The proof signs the e-mail together with both public keys, so it holds only for this address
  // and exactly the two keys sent in the record.
  const std::string text = account::enroll_signing_text(email, keys.sign_public(), agree_pub);
  Json device = Json::object();
  device["name"] = platform::computer_name();
  device["platform"] = platform::kPlatformName;
  device["sign_pub"] = crypto::encode_base64url(keys.sign_public());
  device["agree_pub"] = crypto::encode_base64url(agree_pub);
  device["engine_version"] = kProductVersion;
  device["proof"] = crypto::encode_base64url(keys.signing.sign(crypto::bytes_of(text)));
  return device;
}

// Tells a missing state (None) from an empty one (Some with a quoted text) in the error message.
std::string debug_form(const std::optional<std::string>& state) {
  return state ? "Some(" + base::debug_quoted(*state) + ")" : "None";
}

// Stops at the first entry that fails; those before it stay deleted. The callers then return
// before they reset the state, so the account still shows as signed in.
Status<AccountError> delete_entries(Account& account, std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    auto removed = account.keystore->remove(name);
    if (!removed.ok()) return make_err(AccountError::keystore(std::move(removed).error()));
  }
  return {};
}

// Vault keys and recovery entries are not among these; they are deleted only when sign_out is
// asked to forget them.
Status<AccountError> delete_device_secrets(Account& account) {
  return delete_entries(account, {std::string(account::kDeviceSignEntry), std::string(account::kDeviceAgreeEntry),
                                  std::string(account::kRefreshTokenEntry)});
}

// POST /v1/auth/logout with the stored refresh token; its outcome is not
// this computer's business: the sign-out goes on either way.
Status<AccountError> log_out_at_service(Account& account, const DeviceKeys& keys) {
  // Only the key store can make this fail. With no token stored there is no session to end, and no
  // request is sent.
  auto token = account.keystore->get(account::kRefreshTokenEntry);
  if (!token.ok()) return make_err(AccountError::keystore(std::move(token).error()));
  if (!*token) return {};
  Json body = Json::object();
  const std::string text = crypto::text_of((*token)->view());
  // The JSON library refuses to write text that isn't valid UTF-8, so a damaged token is made
  // displayable first and the sign-out can go on.
  body["refresh_token"] = base::is_valid_utf8(text) ? text : base::displayable_text(text);
  (void)account::signed_call(account, keys, "POST", "/v1/auth/logout", &body);
  return {};
}

}  // namespace

std::string normalized_email(std::string_view email) {
  return base::full_lowercase(base::trim_unicode_space(email));
}

// The e-mail is left in place. A kept device id lets the next complete_sign_in recognise its own
// keys and sign the request with them.
void reset_sign_in_state(account::AccountState& state, bool keep_device_id) {
  state.account_id.reset();
  if (!keep_device_id) state.device_id.reset();
  state.device_state.reset();
  state.pending_fingerprint.reset();
  state.roster_head_hash.reset();
  state.roster_head_seq = 0;
  state.vault_key_version = 0;
  state.pairing_confirmed = false;
}

Result<std::string, AccountError> start_email_sign_in(Account& account, std::string_view typed) {
  const std::string email = normalized_email(typed);
  TQ_TRY(refuse_other_account(account, email));
  Json body = Json::object();
  body["email"] = email;
  TQ_ASSIGN_OR_RETURN(const Json answer, unsigned_post(account, "/v1/auth/start", body));
  // Set only after the service has accepted, so a failed start leaves the earlier address.
  // complete_sign_in reads it from the state, hence the save.
  account.state.email = email;
  TQ_TRY(account::save_account(account));
  return text_or_empty(answer, "start_id");
}

Result<SocialSignInStart, AccountError> start_social_sign_in(Account& account, std::string_view provider,
                                                             std::string_view typed) {
  const std::string email = normalized_email(typed);
  // No address is needed here: without one, the service is left to report it in
  // resolve_social_sign_in.
  if (!email.empty()) TQ_TRY(refuse_other_account(account, email));
  const crypto::Secret32 secret = crypto::random_secret32();
  SocialSignInStart start;
  // The secret is not saved in the account state: the caller has to keep it and present it again
  // to resolve and complete the sign-in.
  start.poll_secret = crypto::encode_base64url(secret.view());
  Json body = Json::object();
  body["provider"] = provider;
  body["return_to"] = "app";
  body["poll_secret"] = start.poll_secret;
  if (!email.empty()) body["email"] = email;
  TQ_ASSIGN_OR_RETURN(const Json answer, unsigned_post(account, "/v1/auth/social/start", body));
  // The page address is required, and is checked before the state changes, so an unusable answer
  // leaves the stored e-mail alone.
  const auto url = answer.is_object() ? account::text_member(answer, "url") : std::nullopt;
  if (!url) return make_err(AccountError::message("The server sent no sign-in page to open."));
  // Without a typed address, one left over from an earlier sign-in is dropped, so that it can't
  // end up in this sign-in's device proof. While signed in to an account, its address stays.
  if (!email.empty()) {
    account.state.email = email;
  } else if (!account.state.account_id) {
    account.state.email.reset();
  }
  TQ_TRY(account::save_account(account));
  start.start_id = text_or_empty(answer, "start_id");
  start.url = *url;
  return start;
}

Result<bool, AccountError> resolve_social_sign_in(Account& account, std::string_view start_id,
                                                  std::string_view poll_secret) {
  Json body = Json::object();
  body["start_id"] = start_id;
  body["poll_secret"] = poll_secret;
  TQ_ASSIGN_OR_RETURN(const Json answer, unsigned_post(account, "/v1/auth/social/resolve", body));
  // Only the JSON value true counts: a missing member, 1 or "true" gives false, meaning not ready
  // yet rather than failed.
  if (!answer.is_object() || answer.value("ready", Json()) != Json(true)) return false;
  // The address the service reports replaces the stored one; an answer without it leaves that as
  // it was.
  if (const auto email = account::text_member(answer, "email")) {
    account.state.email = normalized_email(*email);
    TQ_TRY(account::save_account(account));
  }
  return true;
}

Result<std::vector<std::string>, AccountError> sign_in_providers(Account& account) {
  TQ_ASSIGN_OR_RETURN(const account::ApiClient client, account::account_client(account));
  auto answer = client.get("/v1/auth/social/providers", nullptr);
  if (!answer.ok()) return make_err(AccountError::from_api(std::move(answer).error()));
  std::vector<std::string> providers;
  // An answer of another shape gives an empty list instead of an error, and entries that aren't
  // strings are skipped.
  if (answer->is_object()) {
    const auto list = answer->find("providers");
    if (list != answer->end() && list->is_array()) {
      for (const Json& p : *list) {
        if (p.is_string()) providers.push_back(p.get<std::string>());
      }
    }
  }
  return providers;
}

Result<SignInOutcome, AccountError> complete_sign_in(Account& account, const SignInProof& proof) {
  // The address goes into the signed device proof, so there is nothing to enrol without it.
  if (!account.state.email) return make_err(AccountError::message("Start sign-in with an email first."));
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, device_keys_for_sign_in(account));
  // The device id is computed from the keys and not taken from the answer, so the same pair gives
  // the same id at each sign-in.
  const std::string device_id = keys.fingerprint();

  Json body = Json::object();
  body["device"] = device_record(keys, *account.state.email);
  // One kind of proof is sent, in this order: token, poll secret, code. Token and code may have
  // been pasted with blanks around them and are trimmed; the poll secret goes out unchanged.
  if (proof.token) {
    body["token"] = std::string(base::trim_unicode_space(*proof.token));
  } else {
    body["start_id"] = proof.start_id.value_or("");
    if (proof.poll_secret) {
      body["poll_secret"] = *proof.poll_secret;
    } else {
      body["code"] = std::string(base::trim_unicode_space(proof.code.value_or("")));
    }
  }
  // A computer signing in again with the keys it enrolled before proves it.
  const bool same_device = account.state.device_id == std::optional<std::string>(device_id);
  TQ_ASSIGN_OR_RETURN(const account::ApiClient client, account::account_client(account));
  auto sent = client.post("/v1/auth/complete", body, same_device ? &keys.signing : nullptr);
  if (!sent.ok()) return make_err(AccountError::from_api(std::move(sent).error()));
  const Json answer = std::move(sent).value();
  // Takes the place of a missing part, so the lookups below find no member instead of the wrong
  // type. The two references may bind to it, so it has to outlive them.
  const Json empty = Json::object();
  const Json& account_part = answer.is_object() && answer.contains("account") && answer["account"].is_object()
                                 ? answer["account"] : empty;
  const Json& device_part = answer.is_object() && answer.contains("device") && answer["device"].is_object()
                                ? answer["device"] : empty;

  // The token is stored before the state is saved: if the key store fails, the saved state doesn't
  // show a sign-in whose token was lost.
  if (answer.is_object()) {
    if (const auto refresh = account::text_member(answer, "refresh_token")) {
      auto stored = account.keystore->set(account::kRefreshTokenEntry, crypto::bytes_of(*refresh));
      if (!stored.ok()) return make_err(AccountError::keystore(std::move(stored).error()));
    }
  }
  account.state.account_id = account::text_member(account_part, "id");
  account.state.device_id = device_id;
  account.state.device_state = account::text_member(device_part, "state");
  {
    TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap held, account::load_vault_keys(account));
    // The version recorded is that of the newest key held here, not the one the service states:
    // holding 1 and 2 while the service is at 3 records 2.
    account.state.vault_key_version = held.empty() ? 0 : held.rbegin()->first;
  }
  // Saved before the vault steps, so if one of them fails this computer is still signed in.
  TQ_TRY(account::save_account(account));

  // 0, also used when the member is missing, means that the account has no vault key yet.
  const int64_t service_version = account::integer_member<int64_t>(account_part, "vault_key_version").value_or(0);
  TQ_ASSIGN_OR_RETURN(const account::VaultKeyMap held, account::load_vault_keys(account));
  const bool holds = !held.empty();
  const std::optional<std::string>& state = account.state.device_state;
  auto pairing = [&]() -> Result<SignInOutcome, AccountError> {
    TQ_ASSIGN_OR_RETURN(DevicePairingWords pairing, this_device_pairing_words(account));
    return SignInOutcome{SignInOutcome::Kind::kPairing, std::move(pairing.words)};
  };
  if (state == std::optional<std::string>("active")) {
    // Tested before the held keys, since an account without a vault key has nothing to receive and
    // no one to pair with.
    if (service_version == 0) return SignInOutcome{SignInOutcome::Kind::kFirstDevice, {}};
    // Active at the service but without keys here: they have to come from another computer, so the
    // words are shown.
    if (!holds) return pairing();
    TQ_TRY(account::receive_vault_keys(account));
    return SignInOutcome{SignInOutcome::Kind::kActive, {}};
  }
  if (state == std::optional<std::string>("pending")) {
    // Rejoining is tried only when keys are held and the service has a vault. Its failure is no
    // error; the person gets the pairing words instead.
    if (service_version > 0 && holds && rejoin_vault(account).ok()) {
      TQ_TRY(account::receive_vault_keys(account));
      return SignInOutcome{SignInOutcome::Kind::kActive, {}};
    }
    return pairing();
  }
  // Reached for a missing state and for all but the two above, such as "revoked". The state has
  // been saved by then.
  return make_err(AccountError::message("Unexpected device state " + debug_form(state) + " after sign-in."));
}

Result<DevicePairingWords, AccountError> this_device_pairing_words(Account& account) {
  TQ_ASSIGN_OR_RETURN(const DeviceKeys keys, account::require_device_keys(account));
  const bool confirmed = account.state.pending_fingerprint && account.state.pairing_confirmed;
  std::optional<account::Fingerprint16> stored;
  if (account.state.pending_fingerprint) {
    const auto bytes = crypto::decode_base64url(*account.state.pending_fingerprint);
    // A confirmed fingerprint that can't be read is an error, because words the person has
    // compared must not be swapped silently. An unconfirmed one just counts as absent and is made
    // anew below.
    if (confirmed && !bytes) return make_err(AccountError::state("pending fingerprint"));
    if (confirmed && bytes->size() != 16) return make_err(AccountError::state("fingerprint length"));
    stored = account::decode_exact<16>(*account.state.pending_fingerprint);
  }
  auto answer = account::signed_call(account, keys, "GET", "/v1/devices");
  // Confirmed words can be shown again without the service; unconfirmed ones need its current
  // fingerprint.
  if (!answer.ok() && !confirmed) return make_err(std::move(answer).error());
  std::optional<account::Fingerprint16> reported;
  bool still_pending = false;
  if (answer.ok() && answer->is_object()) {
    reported = account::decode_exact<16>(account::text_member(*answer, "vault_fingerprint").value_or(""));
    if (const auto list = answer->find("devices"); list != answer->end() && list->is_array()) {
      for (const Json& d : *list) {
        // A computer the list doesn't name keeps still_pending false, so its stored words are not
        // replaced.
        if (d.is_object() && account::text_member(d, "id") == std::optional<std::string>(keys.fingerprint())) {
          still_pending = account::text_member(d, "state") == std::optional<std::string>("pending");
        }
      }
    }
  }
  // Words once shown stay while the key they were made from is the
  // account's current one, or once an approval may have been made with
  // them (the service no longer lists this computer as pending). A key
  // rotated before any approval makes them words the approving computer no
  // longer shows: they are made anew and must be compared again.
  DevicePairingWords out;
  account::Fingerprint16 fingerprint = stored.value_or(account::Fingerprint16{});
  // No fingerprint in the answer, or no answer, is no sign of a changed key, so it can't undo a
  // confirmation.
  const bool keep_confirmed = confirmed && !reported;
  // With A stored and B reported, a pending computer moves to B and has to compare again; one no
  // longer pending keeps A. With nothing stored, the reported one is taken.
  if (!stored || (still_pending && !keep_confirmed && reported.value_or(account::Fingerprint16{}) != *stored)) {
    // Set only when earlier words are being replaced, so the first words made aren't announced as
    // a change.
    out.key_changed = stored.has_value();
    fingerprint = reported.value_or(account::Fingerprint16{});
    account.state.pending_fingerprint = crypto::encode_base64url(fingerprint);
    account.state.pairing_confirmed = false;
    // Saved before the words are returned, so the next call starts from the fingerprint the person
    // was shown.
    TQ_TRY(account::save_account(account));
  }
  auto words = account::pairing_words(fingerprint, keys.sign_public(), keys.agree_public());
  if (!words.ok()) return make_err(AccountError::from_crypto(std::move(words).error()));
  out.words = std::move(words).value();
  return out;
}

// Sets a local mark and sends nothing. It takes effect in this_device_pairing_words, which then
// holds on to the words even when the service can't be reached.
Status<AccountError> confirm_pairing(Account& account) {
  if (!account.state.pending_fingerprint) {
    return make_err(AccountError::message("This computer isn't waiting to be paired."));
  }
  account.state.pairing_confirmed = true;
  return account::save_account(account);
}

Result<std::optional<std::string>, AccountError> sign_out(Account& account, bool remove_this_computer,
                                                          bool forget_vault_keys) {
  // Either flag alone leads to the full path below, which deletes the device keys too. So
  // forgetting only the vault keys also costs this computer its keys, while its entry at the
  // service stays.
  if (!remove_this_computer && !forget_vault_keys) {
    TQ_TRY(sign_out_keeping_device(account));
    return std::optional<std::string>();
  }
  TQ_ASSIGN_OR_RETURN(const std::optional<DeviceKeys> keys, DeviceKeys::load(*account.keystore));
  std::optional<std::string> warning;
  // Without keys no request can be signed, so only the local clean-up is done.
  if (keys) {
    TQ_TRY(log_out_at_service(account, *keys));
    // A computer its roster shows removed is off the account already.
    if (remove_this_computer && account.state.device_id && account.state.device_state != "revoked") {
      // Needs the device keys, so it comes before their deletion. A failure turns into the
      // returned warning, and the local sign-out carries on.
      auto removed = remove_device(account, *keys, *account.state.device_id);
      if (!removed.ok()) {
        warning = "Signed out here, but this computer couldn't remove itself from the account (" +
                  removed.error().display() +
                  "). It still shows as a device: remove it from another computer's Account window or from the "
                  "account page.";
      }
    }
  }
  TQ_TRY(delete_device_secrets(account));
  if (forget_vault_keys) {
    // The entry names are made from the account, so these go before the reset clears its id.
    TQ_TRY(delete_entries(account, {account::account_entry_name(account, "vault-keys"),
                                    account::account_entry_name(account, "recovery-pub"),
                                    account::account_entry_name(account, "pending-recovery")}));
  }
  reset_sign_in_state(account.state, false);
  // Comes last: an error while deleting leaves the saved state as it was.
  TQ_TRY(account::save_account(account));
  return warning;
}

Status<AccountError> sign_out_keeping_device(Account& account) {
  TQ_ASSIGN_OR_RETURN(const std::optional<DeviceKeys> keys, DeviceKeys::load(*account.keystore));
  if (keys) {
    TQ_TRY(log_out_at_service(account, *keys));
  } else {
    // There is no session to end without keys, but the entry is still read, so a failing key store
    // is reported before anything is deleted.
    auto token = account.keystore->get(account::kRefreshTokenEntry);
    if (!token.ok()) return make_err(AccountError::keystore(std::move(token).error()));
  }
  TQ_TRY(delete_entries(account, {std::string(account::kRefreshTokenEntry)}));
  // The device keys remain in the key store, and the id stays with them for the next sign-in.
  reset_sign_in_state(account.state, true);
  return account::save_account(account);
}

// Makes no request to the service and leaves vault keys and recovery entries in the key store;
// only the device keys, the refresh token and the sign-in state go.
Status<AccountError> clear_local_account(Account& account) {
  TQ_TRY(delete_device_secrets(account));
  reset_sign_in_state(account.state, false);
  return account::save_account(account);
}

}  // namespace tq::account_pages
