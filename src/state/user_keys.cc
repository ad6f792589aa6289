/*
 * Loads and saves the index of a user's keys as one indented JSON file in the account folder.
 * Loading decodes the text through the record descriptors; saving first checks that the texts are
 * valid UTF-8, then writes the whole index with JsonWriter and passes it to write_private_file.
 * Failures come back as an Error with a readable sentence, and only a missing file counts as an
 * empty index. The Index is passed by value or reference with no shared state, so a change lasts
 * only once the caller saves it.
 */
#include "state/user_keys.h"

#include "base/atomic_file.h"
#include "base/text.h"
#include "records/json/json_writer.h"
#include "state/private_file.h"

namespace tq::state::user_keys {

namespace json = ::tq::records::json;
namespace fs = std::filesystem;

namespace {

// Serves both "allowed" and "asks", which share the Use form. It writes the key and its complete
// array, so the caller must be inside an open object; an empty list gives an empty array.
void write_uses(json::JsonWriter& w, std::string_view key, const std::vector<Use>& uses) {
  w.key(key).begin_array();
  for (const Use& use : uses) {
    w.begin_object();
    w.key("name").string(use.name);
    w.key("program").string(use.program);
    w.key("at").unsigned_integer(use.at);
    w.end_object();
  }
  w.end_array();
}

// Covers the string fields that write_index_json puts out and stops at the first bad one. A new
// text field must be added here too, or it reaches the writer unchecked.
bool all_utf8(const Index& index) {
  auto ok = [](std::string_view text) { return base::is_valid_utf8(text); };
  if (!ok(index.list_id)) return false;
  for (const Saved& s : index.saved) {
    if (!ok(s.name)) return false;
  }
  for (const Wanted& w : index.wanted) {
    if (!ok(w.name) || !ok(w.reason) || !ok(w.asked_by)) return false;
  }
  // Loops over pointers so that neither vector is copied; a braced list of the vectors themselves
  // would copy both.
  for (const auto* uses : {&index.allowed, &index.asks}) {
    for (const Use& u : *uses) {
      if (!ok(u.name) || !ok(u.program)) return false;
    }
  }
  return true;
}

}  // namespace

// An entry without "local_only" reads as false.
const json::RecordDesc<Saved>& saved_record() {
  static const auto desc = json::record<Saved>("Saved", {
                                                            json::required<&Saved::name>("name"),
                                                            json::required<&Saved::saved_at>("saved_at"),
                                                            json::defaulted<&Saved::local_only>("local_only"),
                                                        });
  return desc;
}

// "asked_by" may be missing and is then empty; the other three must be there.
const json::RecordDesc<Wanted>& wanted_record() {
  static const auto desc = json::record<Wanted>("Wanted", {
                                                              json::required<&Wanted::name>("name"),
                                                              json::required<&Wanted::reason>("reason"),
                                                              json::required<&Wanted::asked_at>("asked_at"),
                                                              json::defaulted<&Wanted::asked_by>("asked_by"),
                                                          });
  return desc;
}

const json::RecordDesc<Use>& use_record() {
  static const auto desc = json::record<Use>("Use", {
                                                        json::required<&Use::name>("name"),
                                                        json::required<&Use::program>("program"),
                                                        json::required<&Use::at>("at"),
                                                    });
  return desc;
}

// No list is required, so an index without "asks", for instance, decodes with that list empty.
const json::RecordDesc<Index>& index_record() {
  static const auto desc = json::record<Index>("Index", {
                                                            json::defaulted<&Index::list_id>("list_id"),
                                                            json::defaulted<&Index::saved>("saved"),
                                                            json::defaulted<&Index::wanted>("wanted"),
                                                            json::defaulted<&Index::allowed>("allowed"),
                                                            json::defaulted<&Index::asks>("asks"),
                                                        });
  return desc;
}

json::JsonResult<Index> read_index_json(std::string_view text) { return json::read_json<Index>(text); }

// Each key call must be followed by exactly one value, and each begin matched by its end, before
// take hands over the text. The lists keep their vector order, and members are written even at
// their defaults. It does not check the encoding; save_index_file does that first.
std::string write_index_json(const Index& index) {
  json::JsonWriter w(json::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("list_id").string(index.list_id);
  w.key("saved").begin_array();
  for (const Saved& saved : index.saved) {
    w.begin_object();
    w.key("name").string(saved.name);
    w.key("saved_at").unsigned_integer(saved.saved_at);
    w.key("local_only").boolean(saved.local_only);
    w.end_object();
  }
  w.end_array();
  w.key("wanted").begin_array();
  for (const Wanted& wanted : index.wanted) {
    w.begin_object();
    w.key("name").string(wanted.name);
    w.key("reason").string(wanted.reason);
    w.key("asked_at").unsigned_integer(wanted.asked_at);
    w.key("asked_by").string(wanted.asked_by);
    w.end_object();
  }
  w.end_array();
  write_uses(w, "allowed", index.allowed);
  write_uses(w, "asks", index.asks);
  w.end_object();
  return w.take();
}

Result<Index, Error> load_index_file(const fs::path& account_folder) {
  auto bytes = base::read_file(account_folder / kFileName);
  if (!bytes.ok()) {
    // No file yet is the normal first state, so it gives an empty index. Other read errors are
    // returned, so that a caller doesn't mistake an unreadable list for an empty one and save over
    // it.
    if (bytes.error().not_found()) return Index{};
    return make_err(Error{"Couldn't read the list of keys: " + bytes.error().message()});
  }
  auto index = read_index_json(*bytes);
  // A damaged file is reported and left under its own name, unlike in
  // synced_keys::load_state_file, which moves it aside and starts over.
  if (!index.ok()) {
    return make_err(Error{"The list of keys (" + std::string(kFileName) + ") is damaged and can't be read."});
  }
  return std::move(index).value();
}

Status<Error> save_index_file(const fs::path& account_folder, const Index& index) {
  // Checked before anything is written, so a refused index leaves the file on disk as it was.
  if (!all_utf8(index)) return make_err(Error{"Couldn't save the list of keys: a name or text is not valid UTF-8"});
  auto written = write_private_file(account_folder / kFileName, write_index_json(index));
  // Turns the file error into this module's Error, keeping its message as the tail of the
  // sentence.
  if (!written.ok()) return make_err(Error{"Couldn't save the list of keys: " + written.error().message()});
  return {};
}

}  // namespace tq::state::user_keys

namespace tq::records::json {
// Binds the four record types to their descriptors, so that read_json<Index> also finds those of
// the nested lists.
TQ_JSON_READ_RECORD(state::user_keys::Saved, state::user_keys::saved_record)
TQ_JSON_READ_RECORD(state::user_keys::Wanted, state::user_keys::wanted_record)
TQ_JSON_READ_RECORD(state::user_keys::Use, state::user_keys::use_record)
TQ_JSON_READ_RECORD(state::user_keys::Index, state::user_keys::index_record)
}  // namespace tq::records::json
