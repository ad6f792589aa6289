/*
 * Loads the folder's saved account state, settles which service base to use and writes changes
 * back. Opening keeps two copies of the state, one that callers change and one left as read, so a
 * save can tell what this program changed. A save takes the lock, rereads the file, merges the
 * three states and makes both copies equal the result. The reread must follow the lock, or another
 * program's save in between would be undone.
 */
#include "account/account.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "account/api_base.h"
#include "state/private_file.h"

namespace tq::account {

namespace fs = std::filesystem;

Result<AccountState, AccountError> read_account_state(const fs::path& folder) {
  auto loaded = state::load_account_state_file(folder);
  if (!loaded.ok()) return make_err(AccountError::state(loaded.error().message));
  if (!loaded->has_value()) return AccountState{};
  return std::move(**loaded);
}

Result<Account, AccountError> Account::open(const fs::path& folder, std::optional<std::string_view> api_base) {
  TQ_ASSIGN_OR_RETURN(AccountState loaded, read_account_state(folder));
  Account account;
  account.folder = folder;
  // Copied before the next line moves the local away.
  account.state = loaded;
  account.loaded = std::move(loaded);
  std::string chosen;
  if (api_base && !api_base->empty()) {
    chosen = std::string(*api_base);
  } else if (!account.state.api_base.empty()) {
    chosen = account.state.api_base;
  } else if (const char* env = std::getenv("TAVELQUORN_API"); env != nullptr) {
    chosen = env;
  } else {
    chosen = std::string(kDefaultApiBase);
  }
  // Only the working copy gets the choice, so the next save sees a base that differs from the
  // recorded one as a change. This is the text as chosen; the checked form below has one trailing
  // slash dropped.
  account.state.api_base = chosen;
  auto checked = check_api_base(chosen);
  if (!checked.ok()) return make_err(AccountError::from_api(std::move(checked).error()));
  account.api_base = std::move(checked).value();
  account.keystore = Keystore::open(folder);
  return account;
}

Result<std::optional<Account>, std::string> Account::load_signed_in(const fs::path& folder) {
  std::error_code ec;
  // A failed lookup counts as not signed in, just like a missing file.
  if (!fs::exists(folder / "account.json", ec) || ec) return std::optional<Account>();
  auto account = Account::open(folder);
  if (!account.ok()) return make_err(account.error().display());
  if (!account->state.account_id) return std::optional<Account>();
  return std::optional<Account>(std::move(account).value());
}

Result<std::string, AccountError> Account::require_account_id() const {
  if (!state.account_id) return make_err(AccountError::message("Not signed in."));
  return *state.account_id;
}

Result<platform::FileLock, AccountError> lock_account_files(const fs::path& folder, std::chrono::milliseconds wait) {
  if (auto made = state::create_private_folders(folder); !made.ok()) {
    return make_err(AccountError::state("account lock: " + made.error().message()));
  }
  // The steady clock keeps a change of system time from stretching or cutting the wait. An error
  // means locking failed; an empty value means time ran out.
  auto lock = platform::lock_file_until(folder / "account.lock", std::chrono::steady_clock::now() + wait);
  if (!lock.ok()) return make_err(AccountError::state("account lock: " + lock.error().message));
  if (!lock->has_value()) {
    return make_err(AccountError::state("another TavelQuorn process is holding the account files. Try again."));
  }
  return std::move(**lock);
}

AccountState merge_account_state(const AccountState& loaded, const AccountState& working, const AccountState& disk) {
  // Another program signed in, out or to another account since this one was
  // opened, and this one did not touch the account: its changes belong to the
  // old account and are dropped.
  if (disk.account_id != loaded.account_id && working.account_id == loaded.account_id) return disk;
  AccountState out = disk;
  // A field this program changed wins even if the disk changed too. With loaded 1, working 2 and
  // disk 3 the result is 2; with working still 1 it is 3.
  auto take = [](auto& result, const auto& from_loaded, const auto& from_working) {
    if (!(from_working == from_loaded)) result = from_working;
  };
  take(out.api_base, loaded.api_base, working.api_base);
  take(out.email, loaded.email, working.email);
  take(out.account_id, loaded.account_id, working.account_id);
  take(out.device_id, loaded.device_id, working.device_id);
  take(out.device_state, loaded.device_state, working.device_state);
  take(out.vault_key_version, loaded.vault_key_version, working.vault_key_version);
  take(out.pending_fingerprint, loaded.pending_fingerprint, working.pending_fingerprint);
  take(out.pairing_confirmed, loaded.pairing_confirmed, working.pairing_confirmed);
  for (const auto& key : working.removed_sign_pubs) {
    if (std::find(out.removed_sign_pubs.begin(), out.removed_sign_pubs.end(), key) == out.removed_sign_pubs.end()) {
      out.removed_sign_pubs.push_back(key);
    }
  }
  const bool head_unchanged =
      working.roster_head_seq == loaded.roster_head_seq && working.roster_head_hash == loaded.roster_head_hash;
  // Number and hash move as a pair, so they always come from the same head. From loaded 5, a
  // working 7 yields to disk 9 but replaces disk 6; a working 0 replaces even disk 9.
  const bool disk_newer = working.roster_head_seq > 0 && disk.roster_head_seq > working.roster_head_seq;
  if (!head_unchanged && !disk_newer) {
    out.roster_head_seq = working.roster_head_seq;
    out.roster_head_hash = working.roster_head_hash;
  }
  return out;
}

Status<AccountError> save_account(Account& account, std::chrono::milliseconds lock_wait) {
  TQ_ASSIGN_OR_RETURN(platform::FileLock lock, lock_account_files(account.folder, lock_wait));
  auto on_disk = state::load_account_state_file(account.folder);
  if (!on_disk.ok()) return make_err(AccountError::state(on_disk.error().message));
  const AccountState disk = on_disk->value_or(AccountState{});
  AccountState result = merge_account_state(account.loaded, account.state, disk);
  // The sync round saves after every key receipt; a file that already says
  // the same is not written (and flushed) again.
  const bool unchanged = on_disk->has_value() && result == disk;
  if (!unchanged) {
    if (auto saved = state::save_account_state_file(account.folder, result); !saved.ok()) {
      return make_err(AccountError::state(saved.error().message));
    }
  }
  // Done only after the write, so a failed save keeps the changes pending. The working state may
  // also gain what other programs saved, even another account id.
  account.state = result;
  account.loaded = std::move(result);
  return {};
}

}  // namespace tq::account
