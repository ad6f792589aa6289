// The JSON form of the user's key list "user-keys.json" in the account
// folder: names, times and grants of saved and wanted keys (never their
// values). Read by the common reading rules, written pretty-printed with
// every member. The file is personal state: written owner-only, in an
// owner-only folder, through a unique temporary name and a rename. The lock
// that orders writers is the caller's. Touches only that file and its
// temporary names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::state::user_keys {

inline constexpr std::string_view kFileName = "user-keys.json";

struct Saved {
  std::string name;
  uint64_t saved_at = 0;  // Unix seconds
  bool local_only = false;

  bool operator==(const Saved&) const = default;
};

struct Wanted {
  std::string name;
  std::string reason;
  uint64_t asked_at = 0;  // Unix seconds
  std::string asked_by;

  bool operator==(const Wanted&) const = default;
};

struct Use {
  std::string name;
  std::string program;
  uint64_t at = 0;  // Unix seconds

  bool operator==(const Use&) const = default;
};

struct Index {
  std::string list_id;
  std::vector<Saved> saved;
  std::vector<Wanted> wanted;
  std::vector<Use> allowed;
  std::vector<Use> asks;

  bool operator==(const Index&) const = default;
};

records::json::JsonResult<Index> read_index_json(std::string_view text);
// Pretty-printed, two-space indentation, every member, no line break at the end.
std::string write_index_json(const Index& index);

// Reads "user-keys.json" of an account folder: a missing file is an empty
// list. Errors: "Couldn't read the list of keys: <error>", or "The list of
// keys (user-keys.json) is damaged and can't be read."
Result<Index, Error> load_index_file(const std::filesystem::path& account_folder);
// Error: "Couldn't save the list of keys: <error>". A text that is not
// UTF-8 is refused rather than written into a file that could not be read
// back.
Status<Error> save_index_file(const std::filesystem::path& account_folder, const Index& index);

const records::json::RecordDesc<Saved>& saved_record();
const records::json::RecordDesc<Wanted>& wanted_record();
const records::json::RecordDesc<Use>& use_record();
const records::json::RecordDesc<Index>& index_record();

}  // namespace tq::state::user_keys

namespace tq::records::json {
TQ_JSON_READ_DECLARE(state::user_keys::Saved);
TQ_JSON_READ_DECLARE(state::user_keys::Wanted);
TQ_JSON_READ_DECLARE(state::user_keys::Use);
TQ_JSON_READ_DECLARE(state::user_keys::Index);
}  // namespace tq::records::json
