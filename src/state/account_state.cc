/*
 * Turns the account state into JSON text and back, and loads and saves it as a file in the account
 * folder. Reading is driven by the table in account_state_record while writing is spelled out call
 * by call, so the member names stand in two places and must agree. Loading tells a missing file
 * from a broken one, and saving checks the texts before it writes.
 */
#include "state/account_state.h"

#include "base/text.h"
#include "records/json/json_writer.h"
#include "state/private_file.h"

namespace tq::state {

namespace json = ::tq::records::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "account.json";

// Writes the key even when there is no value, so the file has the same members whatever is set.
void optional_text(json::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// Goes through the text members by name, so a new one must be added here too, or
// save_account_state_file would write it unchecked. An empty optional passes, as it is written as
// null.
bool all_utf8(const AccountState& s) {
  auto ok = [](const std::optional<std::string>& text) { return !text || base::is_valid_utf8(*text); };
  if (!base::is_valid_utf8(s.api_base)) return false;
  if (!ok(s.email) || !ok(s.account_id) || !ok(s.device_id) || !ok(s.device_state) || !ok(s.pending_fingerprint) ||
      !ok(s.roster_head_hash)) {
    return false;
  }
  for (const std::string& pub : s.removed_sign_pubs) {
    if (!base::is_valid_utf8(pub)) return false;
  }
  return true;
}

}  // namespace

// The table is built on the first call and shared after that. Only api_base and vault_key_version
// are marked required.
const json::RecordDesc<AccountState>& account_state_record() {
  static const auto desc = json::record<AccountState>(
      "AccountState", {
                          json::required<&AccountState::api_base>("api_base"),
                          json::defaulted<&AccountState::email>("email"),
                          json::defaulted<&AccountState::account_id>("account_id"),
                          json::defaulted<&AccountState::device_id>("device_id"),
                          json::defaulted<&AccountState::device_state>("device_state"),
                          json::required<&AccountState::vault_key_version>("vault_key_version"),
                          json::defaulted<&AccountState::pending_fingerprint>("pending_fingerprint"),
                          json::defaulted<&AccountState::pairing_confirmed>("pairing_confirmed"),
                          json::defaulted<&AccountState::removed_sign_pubs>("removed_sign_pubs"),
                          json::defaulted<&AccountState::roster_head_seq>("roster_head_seq"),
                          json::defaulted<&AccountState::roster_head_hash>("roster_head_hash"),
                      });
  return desc;
}

json::JsonResult<AccountState> read_account_state_json(std::string_view text) {
  return json::read_json<AccountState>(text);
}

// Keys must match account_state_record letter for letter, or a value saved here would not come
// back on the next load.
std::string write_account_state_json(const AccountState& state) {
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("api_base").string(state.api_base);
  optional_text(w, "email", state.email);
  optional_text(w, "account_id", state.account_id);
  optional_text(w, "device_id", state.device_id);
  optional_text(w, "device_state", state.device_state);
  w.key("vault_key_version").signed_integer(state.vault_key_version);
  optional_text(w, "pending_fingerprint", state.pending_fingerprint);
  w.key("pairing_confirmed").boolean(state.pairing_confirmed);
  w.key("removed_sign_pubs").begin_array();
  for (const std::string& pub : state.removed_sign_pubs) w.string(pub);
  w.end_array();
  w.key("roster_head_seq").signed_integer(state.roster_head_seq);
  optional_text(w, "roster_head_hash", state.roster_head_hash);
  w.end_object();
  return w.take();
}

Result<std::optional<AccountState>, Error> load_account_state_file(const fs::path& account_folder) {
  auto bytes = base::read_file(account_folder / kFileName);
  if (!bytes.ok()) {
    // Only a missing file counts as no state. Other failures stay errors, so a caller does not
    // take an unreadable file for a computer that was never signed in.
    if (bytes.error().not_found()) return std::optional<AccountState>();
    return make_err(Error{bytes.error().message()});
  }
  auto state = read_account_state_json(*bytes);
  if (!state.ok()) return make_err(Error{state.error().to_string()});
  return std::optional<AccountState>(std::move(state).value());
}

Status<Error> save_account_state_file(const fs::path& account_folder, const AccountState& state) {
  // Checked before the file is touched, so a refusal leaves an earlier account.json as it was.
  if (!all_utf8(state)) return make_err(Error{"the account state holds text that is not valid UTF-8"});
  auto written = write_private_file(account_folder / kFileName, write_account_state_json(state));
  if (!written.ok()) return make_err(Error{written.error().message()});
  return {};
}

}  // namespace tq::state

namespace tq::records::json {
// Connects AccountState with its table for the read_json call in read_account_state_json.
TQ_JSON_READ_RECORD(state::AccountState, state::account_state_record)
}  // namespace tq::records::json
