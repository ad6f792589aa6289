// The start and end of an account's vault on this computer: creating it on
// the account's first computer (vault key version 1, the recovery entropy,
// both wraps and the roster's genesis entry in one request; an interrupted
// creation resumes with the same keys), the recovery phrase kept as the
// pending copy until the person has written it down, resetting the vault
// at the service (authorised by the signed request and, where this computer
// can give one, a proof by its newest vault key), and retiring vault keys
// the account no longer uses. Touches the network, the key store
// ("vault-keys", "pending-recovery", "recovery-pub", "vault-keys-retired"
// of the account) and account.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "account/account_error.h"
#include "account/recovery_phrase.h"
#include "base/result.h"

namespace tq::account_pages {

using account::Account;
using account::AccountError;

// The text a reset is confirmed with when the last computer leaves, or
// after the person confirmed with an e-mailed code.
inline constexpr std::string_view kNewVaultConfirmation = "start a new vault";

// The 24 recovery words.
Result<std::vector<std::string>, AccountError> create_vault(Account& account);
Result<std::vector<std::string>, AccountError> finish_vault_creation(Account& account,
                                                                     const account::RecoveryEntropy& entropy);
Status<AccountError> discard_new_vault_keys(Account& account);

// The phrase created here and not yet confirmed as written down.
Result<std::optional<std::vector<std::string>>, AccountError> pending_recovery_words(Account& account);
Status<AccountError> clear_pending_recovery(Account& account);

Status<AccountError> reset_account_vault(Account& account, std::string_view confirmation);
// Never fails: every failure counts as not reset.
bool reset_vault_if_last_computer(Account& account);
Status<AccountError> retire_local_vault_keys(Account& account);

}  // namespace tq::account_pages
