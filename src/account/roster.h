// The verified roster of an account: the state a replay of the account's
// whole roster log gives, entry by entry under fixed rules, refusing the log
// at the first entry that breaks one, and checking that the log still holds
// the entry this computer accepted last time (the seen head in
// account.json). Nothing the service says about the account's devices is
// trusted any other way. The replay, history check and queries are pure;
// held_vault_auth_keys and verify_account_roster read the key store;
// record_roster_head, and check_own_roster for a computer the log shows
// removed, write account.json through save_account.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account.h"
#include "account/roster_entry.h"
#include "base/result.h"

namespace tq::account {

struct RosterDevice {
  std::optional<uint64_t> removed_at;  // seq of the removing entry; none while active
  std::optional<int64_t> sync_until;   // the sync position that removal names
  PublicKey32 sign_pub{};
  PublicKey32 agree_pub{};
  uint64_t added_at = 0;

  bool active() const { return !removed_at.has_value(); }
};

struct Roster {
  std::vector<Digest32> entry_hashes;         // [n - 1]: hash of the entry with seq n
  std::vector<int32_t> entry_key_versions;    // [n - 1]: version in force after entry n
  uint64_t head_seq = 0;
  Digest32 head_hash{};
  std::map<std::string, RosterDevice> devices;  // every device ever added; removed ones stay
  std::map<int32_t, PublicKey32> vault_auth_keys;
  int32_t current_version = 0;
  bool removal_pending = false;   // a removal not yet followed by a rotation
  bool removed_by_other = false;  // ... made by another device than the removed one
  std::optional<PublicKey32> recovery_key;

  bool is_active_device(std::string_view device_id) const;
};

// The vault authentication public key of a key version, as far as the
// caller can vouch for it.
using VaultAuthLookup = std::function<std::optional<PublicKey32>(int32_t version)>;

// Applies one entry; on a refusal (a sentence of the rules) the roster is
// unchanged.
Status<std::string> replay_roster_log(Roster& roster, std::string_view account_id, const RosterLogEntry& entry,
                                      const VaultAuthLookup& lookup);

// Replays the entries from an empty roster: "roster log entry N is invalid:
// <refusal>" at the first refused entry; then, with a seen head of seq > 0,
// the log must still hold that entry with that hash, else "the roster log no
// longer contains the entry N this computer saw before. The server is
// showing a different history: not trusting it.".
// With `self_device` (the computer replaying its own account's log), the
// replay ends after an entry by another device that removes this one: what
// follows, a rotation to a key the removed computer is never given, is not
// its to check. The roster then shows the device removed at its head.
Result<Roster, std::string> check_roster_history(std::string_view account_id,
                                                 const std::vector<RosterLogEntry>& entries,
                                                 const VaultAuthLookup& lookup,
                                                 const std::optional<std::pair<int64_t, Digest32>>& seen_head,
                                                 std::optional<std::string_view> self_device = std::nullopt);

// What this computer says once its own account's roster shows it removed:
// the Account page's words for that state, and what to do.
inline constexpr const char* kRemovedComputerMessage =
    "This computer was removed from the account. It no longer syncs or backs up; your local memories are "
    "untouched. To add it back, run `tavelquorn_account sign-out --remove-device`, then sign in again: signing in "
    "again keeps any sync key already on this computer.";

// This computer's own check of its account's roster log: check_roster_history
// for this device. A roster that ends at another device's removal of this
// computer is the error kRemovedComputerMessage, and the device state in
// account.json becomes "revoked" (a state the signed log vouches for,
// unlike the service's word alone).
Result<Roster, AccountError> check_own_roster(Account& account, const std::vector<RosterLogEntry>& entries,
                                              const VaultAuthLookup& lookup,
                                              const std::optional<std::pair<int64_t, Digest32>>& seen_head);

// The device's signing key when it was on the roster at the position: added
// at or before it, and active or removed after it.
std::optional<PublicKey32> key_valid_at(const Roster& roster, std::string_view device_id, int64_t position);

// vault_auth_pub of every vault key version this computer holds (the keys
// are wiped once it is built).
Result<std::map<int32_t, PublicKey32>, AccountError> held_vault_auth_keys(Account& account);

// The account's verified roster from the entries of its log: this computer
// must be enrolled and signed in; the lookup gives vault_auth_pub of every
// vault key version this computer holds (the keys are wiped once it is
// built); the seen head comes from account.json. Refusals are messages.
Result<Roster, AccountError> verify_account_roster(Account& account, const std::vector<RosterLogEntry>& entries);

// Records the roster's head in account.json when its seq moved; nothing is
// written otherwise.
Status<AccountError> record_roster_head(Account& account, const Roster& roster);

}  // namespace tq::account
