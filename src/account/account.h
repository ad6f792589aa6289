// The account folder and the in-memory Account: the folder's state file
// "account.json" (its JSON form is state::AccountState), its lock file
// "account.lock", the account service's base in use and the folder's key
// store. Every account, key, organisation and sync operation takes an
// Account, opened anew for each operation or round so that it sees what
// other programs saved.
//
// Several programs share one folder (the daemon's sync thread, the tray, the
// account and secrets tools). Every read-change-write of account.json, and of
// the vault key map in the key store, happens under the exclusive
// account.lock (a lock on the open file, so it ends with its holder); waiters
// poll every 20 ms for at most 30 seconds. save_account merges this
// Account's changes into what is on disk at that moment (a three-way merge
// against the state read at open), so two programs changing different fields
// do not undo each other. Readers take no lock: the file is only ever
// replaced whole by a rename. An Account is not shared between threads.
//
// Touches account.json (and its temporary names), account.lock and, through
// the key store, the "secrets" folder; other files of the folder belong to
// their own modules.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_error.h"
#include "account/keystore.h"
#include "base/result.h"
#include "platform/file_lock.h"
#include "state/account_state.h"

namespace tq::account {

using state::AccountState;

struct Account {
  std::filesystem::path folder;  // exactly as given to open
  AccountState state;            // the working state other operations change
  AccountState loaded;           // as read at open, or as last saved; only save_account uses it
  std::string api_base;          // the checked base address in use (also in state.api_base)
  std::unique_ptr<Keystore> keystore;

  // Opens the folder; the base is, first that applies: api_base when given
  // and not empty, the state's recorded base, TAVELQUORN_API (read at every
  // open; an empty value is taken and then fails the check), the build's
  // default. A missing account.json is the empty state.
  static Result<Account, AccountError> open(const std::filesystem::path& folder,
                                            std::optional<std::string_view> api_base = std::nullopt);
  // The Account when account.json exists and names an account id; none when
  // not signed in; the display text of the failure when opening fails.
  static Result<std::optional<Account>, std::string> load_signed_in(const std::filesystem::path& folder);

  // The working account id, or "Not signed in.".
  Result<std::string, AccountError> require_account_id() const;
};

// account.json of the folder: the empty state when it does not exist;
// AccountError::State with the reader's or the system's text otherwise.
Result<AccountState, AccountError> read_account_state(const std::filesystem::path& folder);

inline constexpr std::chrono::milliseconds kAccountLockWait{30'000};

// Takes account.lock of the folder (creating the folder owner-only and the
// lock file when missing), polling until `wait` has passed: then
// "another TavelQuorn process is holding the account files. Try again.".
// Other failures: "account lock: " and the system's text.
Result<platform::FileLock, AccountError> lock_account_files(const std::filesystem::path& folder,
                                                            std::chrono::milliseconds wait = kAccountLockWait);

// Merges the Account's changes into account.json under the lock and writes
// the result (owner-only, through a temporary file and a rename). On
// success state and loaded both equal what was written; on failure the file
// and both copies are unchanged.
Status<AccountError> save_account(Account& account, std::chrono::milliseconds lock_wait = kAccountLockWait);

// The three-way merge of save_account: what the file should hold, given the
// state at open (loaded), the working state and what the file holds now.
AccountState merge_account_state(const AccountState& loaded, const AccountState& working, const AccountState& disk);

}  // namespace tq::account
