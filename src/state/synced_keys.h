// The JSON forms of the sync client's records in the account folder:
// "synced-keys.json" (synced_keys::State with its Tracked and SeenKey
// values) and the personal sync position "sync_seen.json" (Seen). Readers
// follow the common reading rules; writers give compact JSON with every
// member in declaration order. The files are personal state: written
// owner-only through a unique temporary name. Touches only those two files,
// their temporary names and, for a damaged "synced-keys.json", its
// ".corrupt-<n>" name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::state {

namespace synced_keys {

// One user key as this computer last synced it.
struct Tracked {
  std::string sid;
  int64_t seq = 0;
  std::string vhash;
  uint64_t saved_at = 0;
  bool own = false;

  bool operator==(const Tracked&) const = default;
  void serialize(std::string& out) const;
};

// One key stream entry already seen.
struct SeenKey {
  int64_t seq = 0;
  std::optional<std::string> name;

  bool operator==(const SeenKey&) const = default;
  // "name" is written as null when none.
  void serialize(std::string& out) const;
};

// The whole of "synced-keys.json".
struct State {
  std::map<std::string, Tracked> keys;
  std::map<std::string, SeenKey> seen;
  std::string salt;
  std::string account;
  std::set<std::string> hold;
  std::string origin;
  std::string list_id;

  bool operator==(const State&) const = default;
};

records::json::JsonResult<State> read_state_json(std::string_view text);
std::string write_state_json(const State& state);

// "synced-keys.json" of an account folder. A missing file, one that cannot be
// read and one that does not decode all give an empty State; a file that
// does not decode is first moved aside to "synced-keys.json.corrupt-<n>" so
// that the next save does not destroy it.
State load_state_file(const std::filesystem::path& account_folder);
Status<base::FileError> save_state_file(const std::filesystem::path& account_folder, const State& state);

const records::json::RecordDesc<Tracked>& tracked_record();
const records::json::RecordDesc<SeenKey>& seen_key_record();
const records::json::RecordDesc<State>& state_record();

}  // namespace synced_keys

// The personal sync position: the furthest entry of the account's history
// this computer has reached.
struct Seen {
  std::string account_id;
  int64_t seq = 0;
  std::string first_hash;

  bool operator==(const Seen&) const = default;
};

records::json::JsonResult<Seen> read_seen_json(std::string_view text);
std::string write_seen_json(const Seen& seen);

// "sync_seen.json" of an account folder; none when it is missing, cannot be
// read or does not decode.
std::optional<Seen> load_seen_file(const std::filesystem::path& account_folder);
Status<base::FileError> save_seen_file(const std::filesystem::path& account_folder, const Seen& seen);

const records::json::RecordDesc<Seen>& seen_record();

}  // namespace tq::state

namespace tq::records::json {
TQ_JSON_READ_DECLARE(state::synced_keys::Tracked);
TQ_JSON_READ_DECLARE(state::synced_keys::SeenKey);
TQ_JSON_READ_DECLARE(state::synced_keys::State);
TQ_JSON_READ_DECLARE(state::Seen);
}  // namespace tq::records::json
