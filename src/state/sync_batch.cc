/*
 * Converts sync batch bodies and removal watches between structs and JSON text. Reading is driven
 * by a descriptor per record, with OpsRead supplying the operations of both batch kinds. The batch
 * writers emit their members by hand through a JsonWriter, while a removal watch is first built as
 * a JSON value and then written. Key names stand separately in the readers and writers, so a
 * change to one must be made in the other.
 */
#include "state/sync_batch.h"

#include "records/json/json_writer.h"

namespace tq::state {

namespace json = ::tq::records::json;

namespace {

// "ops": an array of SyncOps. A SyncOp is read from the text only (its
// fields are found after its whole value was kept), so a buffered array is
// written back out and read as text.
struct OpsRead {
  using value_type = std::vector<records::SyncOp>;

  // Each element is read as a SyncOp and moved into the list until next_element reports that none
  // is left. The first operation that fails ends the read with its error, so a caller never gets a
  // partial list.
  static json::JsonResult<value_type> read(json::TextDeserializer& de) {
    return de.deserialize_seq("a sequence", [](json::TextSeqAccess& seq) -> json::JsonResult<value_type> {
      value_type out;
      while (true) {
        auto more = seq.next_element([&](json::TextDeserializer& element) -> json::JsonStatus {
          auto op = json::JsonRead<records::SyncOp>::read(element);
          if (!op.ok()) return make_err(std::move(op).error());
          out.push_back(std::move(op).value());
          return {};
        });
        // The error test must come first, because a failed result holds no flag to look at.
        if (!more.ok()) return make_err(std::move(more).error());
        if (!*more) return out;
      }
    });
  }

  static json::JsonResult<value_type> read(json::ContentDeserializer& de) {
    const json::Content& content = de.content();
    // The kind is tested before anything is written back out, so a value that is not an array is
    // reported by what it is.
    if (content.kind != json::Content::Kind::kSeq) {
      return make_err(json::invalid_type(content.unexpected(), "a sequence"));
    }
    json::JsonWriter w;
    w.json(content.to_json());
    auto ops = json::read_json<value_type, OpsRead>(w.text());
    // Only the message is kept. Any position in the error would refer to the text rewritten here,
    // not to the one the caller passed in, so it is set to zero.
    if (!ops.ok()) return make_err(json::JsonReadError{ops.error().message, 0, 0});
    return ops;
  }
};

// Must be called inside an open object. An empty list still writes "ops":[], because the readers
// require the key.
void write_ops(json::JsonWriter& w, const std::vector<records::SyncOp>& ops) {
  w.key("ops").begin_array();
  for (const records::SyncOp& op : ops) records::write_sync_op(w, op);
  w.end_array();
}

}  // namespace

nlohmann::ordered_json RemovalWatch::to_value() const {
  // Starting from object() makes a watch without removals write {} and not null. The map is walked
  // in key order, so equal watches give equal text: version 2 with b at 5 and a at 7 gives
  // {"pk_version":2,"removals":{"a":7,"b":5}}.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pk_version"] = pk_version;
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const auto& [key, value] : removals) map[key] = value;
  out["removals"] = std::move(map);
  return out;
}

// v has to be present, but its value is not compared with any known version here; that is left to
// the caller.
const json::RecordDesc<BatchBody>& batch_body_record() {
  static const auto desc = json::record<BatchBody>("BatchBody", {
                                                                    json::required<&BatchBody::v>("v"),
                                                                    json::required<&BatchBody::device>("device"),
                                                                    json::required<&BatchBody::ops, OpsRead>("ops"),
                                                                });
  return desc;
}

// The record name is the same "BatchBody" as for the personal body, so it does not tell the two
// apart. What differs is account: an object without that key is refused here.
const json::RecordDesc<AccountBatchBody>& account_batch_body_record() {
  static const auto desc =
      json::record<AccountBatchBody>("BatchBody", {
                                                      json::required<&AccountBatchBody::v>("v"),
                                                      json::required<&AccountBatchBody::device>("device"),
                                                      json::required<&AccountBatchBody::account>("account"),
                                                      json::required<&AccountBatchBody::ops, OpsRead>("ops"),
                                                  });
  return desc;
}

// Both keys are required, so even a watch with no removals must carry an empty "removals" object.
const json::RecordDesc<RemovalWatch>& removal_watch_record() {
  static const auto desc = json::record<RemovalWatch>("RemovalWatch", {
                                                                          json::required<&RemovalWatch::pk_version>("pk_version"),
                                                                          json::required<&RemovalWatch::removals>("removals"),
                                                                      });
  return desc;
}

json::JsonResult<BatchBody> read_batch_body_json(std::string_view text) { return json::read_json<BatchBody>(text); }
json::JsonResult<AccountBatchBody> read_account_batch_body_json(std::string_view text) {
  return json::read_json<AccountBatchBody>(text);
}
json::JsonResult<RemovalWatch> read_removal_watch_json(std::string_view text) {
  return json::read_json<RemovalWatch>(text);
}
// The map's values are read through the RemovalWatch record, so the outer object needs no
// descriptor of its own.
json::JsonResult<std::map<std::string, RemovalWatch>> read_removal_watches_json(std::string_view text) {
  return json::read_json<std::map<std::string, RemovalWatch>>(text);
}

// The order of the calls is the order of the keys. A body with device "d1" and no operations gives
// {"v":1,"device":"d1","ops":[]}.
std::string write_batch_body_json(const BatchBody& body) {
  json::JsonWriter w;
  w.begin_object();
  w.key("v").unsigned_integer(body.v);
  w.key("device").string(body.device);
  write_ops(w, body.ops);
  w.end_object();
  return w.take();
}

std::string write_account_batch_body_json(const AccountBatchBody& body) {
  json::JsonWriter w;
  w.begin_object();
  w.key("v").unsigned_integer(body.v);
  w.key("device").string(body.device);
  // account goes between device and ops, the same place it has in the struct and the descriptor.
  w.key("account").string(body.account);
  write_ops(w, body.ops);
  w.end_object();
  return w.take();
}

std::string write_removal_watch_json(const RemovalWatch& watch) {
  json::JsonWriter w;
  // Going through to_value keeps this text and the value given to the team state writer in the
  // same form.
  w.json(watch.to_value());
  return w.take();
}

}  // namespace tq::state

namespace tq::records::json {
// Makes the three descriptors known to read_json, including where a record is nested, as in the
// map of watches.
TQ_JSON_READ_RECORD(state::BatchBody, state::batch_body_record)
TQ_JSON_READ_RECORD(state::AccountBatchBody, state::account_batch_body_record)
TQ_JSON_READ_RECORD(state::RemovalWatch, state::removal_watch_record)
}  // namespace tq::records::json
