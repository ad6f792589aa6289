// The JSON form of "account.json", the account folder's record of which
// account this computer is signed in to, which device it is and how far it
// trusts the vault key and the device roster. Read by the common reading
// rules; written pretty-printed with every member (null for a text that is
// none). The file is personal state: written owner-only, in an owner-only
// folder, through a unique temporary name and a rename; the lock that orders
// writers is the caller's. Touches only that file and its temporary names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::state {

struct AccountState {
  std::string api_base;
  std::optional<std::string> email;
  std::optional<std::string> account_id;
  std::optional<std::string> device_id;
  std::optional<std::string> device_state;
  int32_t vault_key_version = 0;
  std::optional<std::string> pending_fingerprint;
  bool pairing_confirmed = false;
  std::vector<std::string> removed_sign_pubs;
  int64_t roster_head_seq = 0;
  std::optional<std::string> roster_head_hash;

  bool operator==(const AccountState&) const = default;
};

records::json::JsonResult<AccountState> read_account_state_json(std::string_view text);
// Pretty-printed, two-space indentation, no line break at the end.
std::string write_account_state_json(const AccountState& state);

// "account.json" of an account folder: none when the file is missing; a
// file that cannot be read or does not decode is the error (its message is
// the system's or the reader's text).
Result<std::optional<AccountState>, Error> load_account_state_file(const std::filesystem::path& account_folder);
// A text that is not UTF-8 is refused rather than written into a file that
// could not be read back.
Status<Error> save_account_state_file(const std::filesystem::path& account_folder, const AccountState& state);

const records::json::RecordDesc<AccountState>& account_state_record();

}  // namespace tq::state

namespace tq::records::json {
TQ_JSON_READ_DECLARE(state::AccountState);
}  // namespace tq::records::json
