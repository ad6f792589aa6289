// The account's computers as the Account page and the account tool show
// them, and what an active computer does to them: approve a pending one
// after the person compared its six pairing words (the new device goes
// into the signed roster log and receives every vault key version held
// here), reject one, remove one (a signed "remove" entry when the roster
// held it, then a vault key rotation so it cannot read what comes next),
// and catch up on sync first when the service asks for a more recent
// removal position. Every check of an approval runs before the one request
// that changes the service. Device ids are checked before they name a path.
// Touches the network, the key store (read, and the vault key map through
// rotation) and account.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/device_keys.h"
#include "account/pairing_words.h"
#include "base/result.h"

namespace tq::account_pages {

using account::Account;
using account::AccountError;

struct DeviceView {
  std::string id;
  std::string name;
  std::string platform;
  std::string state;
  bool is_this_device = false;
  std::optional<std::string> last_seen_at;
  std::optional<account::PairingWords> pairing_words;
  // Whether the verified roster holds it, active and with these keys; none
  // while this computer holds no vault key to check the roster with.
  std::optional<bool> roster_ok;

  // Members in the order above; null for an absent last_seen_at, words or
  // roster check.
  nlohmann::ordered_json to_json() const;
};

Result<std::vector<DeviceView>, AccountError> list_devices(Account& account);
Status<AccountError> approve_device(Account& account, std::string_view device_id,
                                    const std::vector<std::string>& words);
Status<AccountError> reject_device(Account& account, std::string_view device_id);

// True when a roster entry of kind "remove" was written.
Result<bool, AccountError> remove_device(Account& account, const account::DeviceKeys& keys,
                                         std::string_view device_id);
// True when the vault key was rotated afterwards.
Result<bool, AccountError> remove_device_and_rotate(Account& account, std::string_view device_id);

// How remove_device_after_sync catches up: the daemon asked to sync now,
// the wait between rounds, and a call before the first round (the account
// tool prints a line there).
struct CatchUp {
  std::function<Result<nlohmann::ordered_json, std::string>()> sync_now;
  std::function<void(std::chrono::seconds)> wait;
  std::function<void()> before_first_round;
};
inline constexpr int kCatchUpRounds = 12;
inline constexpr std::chrono::seconds kCatchUpWait{10};
// The local daemon's "tavelquorn/sync_now" and a real sleep.
CatchUp daemon_catch_up();
// Failures are texts for the person.
Result<bool, std::string> remove_device_after_sync(Account& account, std::string_view device_id,
                                                   const CatchUp& catch_up = daemon_catch_up());

// The newest personal history position this computer has seen that the
// service still holds; the local one when the service cannot be asked.
int64_t removal_position(Account& account, const account::DeviceKeys& keys);

bool holds_vault_key(Account& account);
Result<std::vector<int32_t>, AccountError> held_vault_key_versions(Account& account);
Result<std::optional<std::string>, AccountError> newest_vault_fingerprint(Account& account);

// The other computers that still count, told apart from this one by device
// id only (computers often share a name): with a vault key held, those
// active on the verified roster (the service's list only lends names and
// times, and one it leaves out still counts); without one, those the
// service lists as active. Each seen within the last 72 hours (or never
// stamped, or stamped in the future). `now_seconds` since 1970.
inline constexpr int64_t kRecentlySeenSeconds = 259'200;
Result<std::vector<DeviceView>, AccountError> other_active_devices(Account& account, int64_t now_seconds);
Result<std::vector<DeviceView>, AccountError> other_active_devices(Account& account);

}  // namespace tq::account_pages
