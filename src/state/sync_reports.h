// The JSON objects of the sync client's reports: a personal sync round
// (SyncReport), a round of shared organisation partitions (TeamReport) and a
// snapshot restored into a folder (RestoreReport). Each becomes an in-memory
// JSON object whose members keep the order given here, so answers that
// embed them are written in that order. Pure; cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq::state {

// Why a round was skipped on a computer signed in but not (yet) active on
// the vault; the Account window reads it to tell a status published before
// the computer became active.
inline constexpr const char* kNotActiveSkipReason = "this computer is not active on the vault yet";

struct SyncReport {
  uint64_t pulled_entries = 0;
  uint64_t applied_ops = 0;
  uint64_t pushed_entries = 0;
  uint64_t pushed_ops = 0;
  int64_t head_seq = 0;
  // The key-sync summary, already in its own JSON object form ("pulled",
  // "pushed", "withdrawn", "kept_local", "conflicts", "skipped",
  // "send_held"), when the round ran one.
  std::optional<nlohmann::ordered_json> keys;
  std::optional<std::string> keys_error;

  nlohmann::ordered_json serialize() const;
};

struct RestoreReport {
  std::string snapshot_id;
  std::string dir;
  uint64_t entries = 0;
  uint64_t applied_ops = 0;
  uint64_t live_count = 0;

  nlohmann::ordered_json serialize() const;
};

struct TeamReport {
  uint64_t orgs = 0;
  uint64_t partitions = 0;
  uint64_t pulled_entries = 0;
  uint64_t applied_ops = 0;
  uint64_t pushed_entries = 0;
  uint64_t keys_rotated = 0;
  uint64_t wraps_made = 0;
  uint64_t pending_removals = 0;
  std::vector<std::string> not_synced;
  std::vector<std::string> errors;

  nlohmann::ordered_json serialize() const;
};

}  // namespace tq::state
