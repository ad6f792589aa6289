// Signing this computer in to the account service and out again: the
// e-mailed code or a pasted sign-in link, a social provider's page in the
// browser, the completion that enrols this computer as a device (its key
// pair and a signed proof) and says what comes next (create the vault, go
// on, or show the pairing words while another computer approves), the
// pairing words and their confirmation, and the three strengths of
// sign-out. The Account page and the account tool call these same
// functions. A started sign-in keeps only the e-mail in account.json; the
// start id and poll secret live with the caller. Codes, tokens and poll
// secrets are never logged. Touches the network, the key store (device
// keys, refresh token, vault entries on a full sign-out) and account.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "account/account_error.h"
#include "account/pairing_words.h"
#include "base/result.h"

namespace tq::account_pages {

using account::Account;
using account::PairingWords;
using account::AccountError;

// The fixed start of the account service's sign-in tokens.
inline constexpr std::string_view kSignInTokenPrefix = "tqs_";

struct SignInOutcome {
  enum class Kind { kFirstDevice, kActive, kPairing };
  Kind kind = Kind::kFirstDevice;
  PairingWords words;  // kPairing only
};

struct SocialSignInStart {
  std::string start_id;
  std::string url;
  std::string poll_secret;
};

// One of the three roads' completions: a token (a sign-in link), or a start
// id with a poll secret (browser), or a start id with a code (e-mail).
struct SignInProof {
  std::optional<std::string> start_id;
  std::optional<std::string> code;
  std::optional<std::string> poll_secret;
  std::optional<std::string> token;
};

// Trimmed (Unicode white space) and lower-cased.
std::string normalized_email(std::string_view email);

// The start id ("" when the service sent none).
Result<std::string, AccountError> start_email_sign_in(Account& account, std::string_view email);
Result<SocialSignInStart, AccountError> start_social_sign_in(Account& account, std::string_view provider,
                                                             std::string_view email);
Result<bool, AccountError> resolve_social_sign_in(Account& account, std::string_view start_id,
                                                  std::string_view poll_secret);
Result<std::vector<std::string>, AccountError> sign_in_providers(Account& account);
Result<SignInOutcome, AccountError> complete_sign_in(Account& account, const SignInProof& proof);

// This computer's six words, from the fingerprint of the account's current
// vault key as the service reports it (recorded as pending, unconfirmed),
// or the confirmed one. A confirmed fingerprint stays unless the key was
// rotated while the service still lists this computer as pending: no
// approval can have used those words, and the approving computer now shows
// words of the new key, so the new ones replace them, unconfirmed. With no
// answer from the service, confirmed words stay as they are.
struct DevicePairingWords {
  PairingWords words;
  bool key_changed = false;  // the words differ from the ones last shown: compare again
};
Result<DevicePairingWords, AccountError> this_device_pairing_words(Account& account);
// What the page and the tool say when that happened.
inline constexpr std::string_view kPairingWordsChanged =
    "The account's vault key changed since this computer's pairing words were shown, so these are new words. "
    "Compare them with the other computer again before you confirm.";
// "This computer isn't waiting to be paired." without a pending fingerprint.
Status<AccountError> confirm_pairing(Account& account);

// With neither flag, sign_out_keeping_device. The result is a warning for
// a sign-out that succeeded here but could not remove this computer.
Result<std::optional<std::string>, AccountError> sign_out(Account& account, bool remove_this_computer,
                                                          bool forget_vault_keys);
Status<AccountError> sign_out_keeping_device(Account& account);
// Forgets the sign-in here without asking the service; vault keys stay.
Status<AccountError> clear_local_account(Account& account);

// Clears what names the account and this device in it; keeps the service
// base, the e-mail and the rejected signing keys.
void reset_sign_in_state(account::AccountState& state, bool keep_device_id);

}  // namespace tq::account_pages
