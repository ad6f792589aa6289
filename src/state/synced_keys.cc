/*
 * Keeps two small JSON records in the account folder, each with the same path: load reads the
 * whole file and decodes it through a record descriptor, save builds the full compact text and
 * hands it to write_private_file. Nothing is cached or merged, so a caller loads, changes the
 * struct and saves it whole. The two loaders differ on failure: the key state falls back to an
 * empty State and moves a damaged file aside, while the sync position is reported as absent and
 * its file is left where it is.
 */
#include "state/synced_keys.h"

#include "records/json/json_writer.h"
#include "state/json_values.h"
#include "state/private_file.h"

namespace tq::state {

namespace json = ::tq::records::json;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kStateFile = "synced-keys.json";
constexpr std::string_view kSeenFile = "sync_seen.json";
}  // namespace

namespace synced_keys {

// Appends to out without clearing it, which lets write_state_json nest the object directly behind
// its key.
void Tracked::serialize(std::string& out) const {
  CompactObject o(out);
  o.string("sid", sid)
      .signed_integer("seq", seq)
      .string("vhash", vhash)
      .unsigned_integer("saved_at", saved_at)
      .boolean("own", own);
  o.close();
}

void SeenKey::serialize(std::string& out) const {
  CompactObject o(out);
  o.signed_integer("seq", seq);
  // Null and an empty string stay distinct: no name gives null, an empty name gives "".
  if (name) {
    o.string("name", *name);
  } else {
    o.null("name");
  }
  o.close();
}

// The outer and nested objects all write to one buffer, so each nested one must be closed before o
// goes on. A default State gives
// {"keys":{},"seen":{},"salt":"","account":"","hold":[],"origin":"","list_id":""}.
std::string write_state_json(const State& state) {
  std::string out;
  CompactObject o(out);
  o.key("keys");
  {
    CompactObject keys(out);
    for (const auto& [name, tracked] : state.keys) {
      keys.key(name);
      tracked.serialize(out);
    }
    keys.close();
  }
  o.key("seen");
  {
    CompactObject seen(out);
    for (const auto& [id, entry] : state.seen) {
      seen.key(id);
      entry.serialize(out);
    }
    seen.close();
  }
  // The chain ends on key("hold") with no value yet; the array pushed by hand below is that value,
  // and nothing may be written in between.
  o.string("salt", state.salt).string("account", state.account).key("hold");
  out.push_back('[');
  bool first = true;
  // The set yields each name once and in sorted order, so the text doesn't depend on the order of
  // insertion.
  for (const std::string& name : state.hold) {
    if (!first) out.push_back(',');
    first = false;
    out += json::quote_json_string(name);
  }
  out.push_back(']');
  o.string("origin", state.origin).string("list_id", state.list_id);
  o.close();
  return out;
}

// An entry must carry "sid", "seq" and "vhash"; without the other two it reads as saved_at 0 and
// own false.
const json::RecordDesc<Tracked>& tracked_record() {
  static const auto desc = json::record<Tracked>("Tracked", {
                                                                json::required<&Tracked::sid>("sid"),
                                                                json::required<&Tracked::seq>("seq"),
                                                                json::required<&Tracked::vhash>("vhash"),
                                                                json::defaulted<&Tracked::saved_at>("saved_at"),
                                                                json::defaulted<&Tracked::own>("own"),
                                                            });
  return desc;
}

const json::RecordDesc<SeenKey>& seen_key_record() {
  static const auto desc = json::record<SeenKey>("Seen", {
                                                             json::required<&SeenKey::seq>("seq"),
                                                             json::defaulted<&SeenKey::name>("name"),
                                                         });
  return desc;
}

// No member is required, so a text lacking some of them still decodes, with those fields at their
// defaults.
const json::RecordDesc<State>& state_record() {
  static const auto desc = json::record<State>("State", {
                                                            json::defaulted<&State::keys>("keys"),
                                                            json::defaulted<&State::seen>("seen"),
                                                            json::defaulted<&State::salt>("salt"),
                                                            json::defaulted<&State::account>("account"),
                                                            json::defaulted<&State::hold, StringSetRead>("hold"),
                                                            json::defaulted<&State::origin>("origin"),
                                                            json::defaulted<&State::list_id>("list_id"),
                                                        });
  return desc;
}

json::JsonResult<State> read_state_json(std::string_view text) { return json::read_json<State>(text); }

State load_state_file(const fs::path& account_folder) {
  fs::path path = account_folder / kStateFile;
  auto bytes = base::read_file(path);
  // Returns before the step that moves the file aside: a file that could not be read has not been
  // shown to be damaged, so it keeps its name.
  if (!bytes.ok()) return State{};
  auto state = read_state_json(*bytes);
  // Moves the decoded state out of the result, which spares a copy of its maps.
  if (state.ok()) return std::move(state).value();
  // Kept for inspection; the pass starts over either way.
  (void)base::set_aside_corrupt(path);
  return State{};
}

Status<base::FileError> save_state_file(const fs::path& account_folder, const State& state) {
  return write_private_file(account_folder / kStateFile, write_state_json(state));
}

}  // namespace synced_keys

// "first_hash" may be missing and is then empty; a position without its account or its number does
// not decode.
const json::RecordDesc<Seen>& seen_record() {
  static const auto desc = json::record<Seen>("Seen", {
                                                          json::required<&Seen::account_id>("account_id"),
                                                          json::required<&Seen::seq>("seq"),
                                                          json::defaulted<&Seen::first_hash>("first_hash"),
                                                      });
  return desc;
}

json::JsonResult<Seen> read_seen_json(std::string_view text) { return json::read_json<Seen>(text); }

std::string write_seen_json(const Seen& seen) {
  std::string out;
  CompactObject o(out);
  o.string("account_id", seen.account_id).signed_integer("seq", seen.seq).string("first_hash", seen.first_hash);
  o.close();
  return out;
}

// Gives nullopt and not a default Seen, so the caller can tell having no position from a stored
// one with seq 0. A file that does not decode stays in place until save_seen_file replaces it.
std::optional<Seen> load_seen_file(const fs::path& account_folder) {
  auto bytes = base::read_file(account_folder / kSeenFile);
  if (!bytes.ok()) return std::nullopt;
  auto seen = read_seen_json(*bytes);
  if (!seen.ok()) return std::nullopt;
  return std::move(seen).value();
}

Status<base::FileError> save_seen_file(const fs::path& account_folder, const Seen& seen) {
  return write_private_file(account_folder / kSeenFile, write_seen_json(seen));
}

}  // namespace tq::state

namespace tq::records::json {
// These bind the record types to their descriptors for read_json; the types of the inner namespace
// need their full path here.
TQ_JSON_READ_RECORD(state::synced_keys::Tracked, state::synced_keys::tracked_record)
TQ_JSON_READ_RECORD(state::synced_keys::SeenKey, state::synced_keys::seen_key_record)
TQ_JSON_READ_RECORD(state::synced_keys::State, state::synced_keys::state_record)
TQ_JSON_READ_RECORD(state::Seen, state::seen_record)
}  // namespace tq::records::json
