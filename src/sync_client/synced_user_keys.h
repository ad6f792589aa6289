// The synced-keys pass: the user's saved keys (the key list user-keys.json
// and the values in the key store) follow the account to its other
// computers through the project stream. Each key name has a project of its
// own whose id is derived from the name under a vault key, so no entry
// carries a name in the clear; an "index" entry's blob is the sealed name
// and value, a "delete" entry withdraws the key. Every computer takes what
// arrives; only one where the owner chose to send (synced-keys-send exists)
// pushes new and changed keys; a key kept local never leaves. The pass's
// memory is synced-keys.json in the account folder, saved at the end of
// every run, whatever the run gave. A run makes at most five attempts when
// other computers append at the same time. Touches synced-keys.json (and its
// temporary and set-aside names), synced-keys-send (removed when the
// account changed), the key list and the key store through the account
// layer, and the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/key_derivation.h"
#include "account/user_keys.h"
#include "base/result.h"
#include "state/synced_keys.h"
#include "sync_frames/files_stream.h"
#include "sync_frames/batch_frame.h"

namespace tq::sync_client {

inline constexpr int kKeyPassAttempts = 5;
inline constexpr uint64_t kKeyBlobLimit = 65'536;

struct KeysReport {
  uint64_t pulled = 0;
  uint64_t pushed = 0;
  uint64_t withdrawn = 0;
  uint64_t kept_local = 0;
  uint64_t conflicts = 0;
  uint64_t skipped = 0;
  bool send_held = false;

  nlohmann::ordered_json to_json() const;
};

struct KeyPassInputs {
  const SyncIdentity& identity;
  account::UserKeys& keys;
  const sync_frames::HeldKeys& vault_keys;
  const account::VaultKey& current;  // the held key of the highest version
  std::string device_id;             // empty when not enrolled
  std::filesystem::path folder;
  std::function<uint64_t()> now_secs;  // the wall clock, whole seconds
};

enum class KeyPassOutcome { kDone, kRetry };

// One attempt; what it changed in the state and counted stays.
Result<KeyPassOutcome, account::AccountError> sync_user_keys(const KeyPassInputs& in, state::synced_keys::State& state,
                                                             KeysReport& report);

// A whole run: the state read (or started), at most five attempts, the
// state saved.
Result<KeysReport, account::AccountError> update_synced_keys_state(const KeyPassInputs& in);

// The round's key sync step over the signed-in account: the KeysReport's
// JSON, or the first failure's display text.
Result<nlohmann::ordered_json, std::string> run_key_sync(account::Account& account,
                                                         const std::filesystem::path& folder);

}  // namespace tq::sync_client
