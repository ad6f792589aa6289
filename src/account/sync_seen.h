// The seen record: "sync_seen.json" in the account folder, the furthest
// entry of the account's personal history this computer has reached. It
// outlives the store, so a store that was replaced or reset and starts over
// at position 0 still lets a pull notice a service that lost or rolled back
// the account's history. Touches only that file and its temporary names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"
#include "state/synced_keys.h"

namespace tq::sync {

// The account's record; none without an account id, when the file cannot be
// read or decoded, or when it names another account. Never fails.
std::optional<state::Seen> load_sync_seen(const account::Account& account);

// Replaces the file whole (a temporary file renamed over it, so a crash
// leaves the old record or the new one). A failure is the account-state
// kind with the file system's text.
Status<account::AccountError> save_sync_seen(const account::Account& account, const state::Seen& seen);

// Whether the service's history, whose entry 1 hashes to `first_hash` and
// whose head is `head_seq`, is behind what this computer has seen of that
// same history. A record without a first hash or at seq 0 is never ahead.
bool seen_ahead_of_server(const state::Seen& seen, std::string_view first_hash, int64_t head_seq);

}  // namespace tq::sync
