/*
 * Converts the model worker's hello, reply header and fault between JSON text and structs. Reading
 * goes through read_json to the JsonRead specialisations at the end, which draw on the record
 * descriptions and name tables in the unnamed namespace; writing builds the same shapes by hand
 * with a JsonWriter. Keys and variant names therefore stand twice, once for each direction, and
 * must be changed together. A reply body must be cut with split_reply_body before its header is
 * read, because the bytes after the first line feed are raw payload.
 */
#include "records/worker_records.h"

#include "records/json/json_writer.h"

namespace tq::records {
namespace {

using json::JsonResult;

// The description is built on the first call and kept for the life of the program, so the returned
// reference stays valid; the other record functions work the same way. Each entry ties a JSON key
// to a member, and the keys must match those in write_worker_hello. The version and protocol
// entries are defaulted, in line with the empty version that stands for an older worker.
const json::RecordDesc<HelloInfo>& hello_record() {
  static const auto desc = json::record<HelloInfo>("HelloInfo", {
      json::required<&HelloInfo::model_id>("model_id"),
      json::required<&HelloInfo::dim>("dim"),
      json::required<&HelloInfo::max_document_tokens>("max_document_tokens"),
      json::optional<&HelloInfo::prompt_budget_tokens>("prompt_budget_tokens"),
      json::defaulted<&HelloInfo::version>("version"),
      json::defaulted<&HelloInfo::protocol>("protocol"),
  });
  return desc;
}

// Describes just the object inside {"Text":{...}}; read_worker_reply consumes the variant name
// before it uses this description.
const json::RecordDesc<WorkerReply::Text>& text_reply_record() {
  static const auto desc = json::variant_record<WorkerReply::Text>("WorkerReply::Text", {
      json::required<&WorkerReply::Text::text>("text"),
      json::required<&WorkerReply::Text::hit_max_tokens>("hit_max_tokens"),
  });
  return desc;
}

// The reply member is no plain record: its value is either a string or a one-key object, so it has
// its own JsonRead specialisation over read_worker_reply.
const json::RecordDesc<ResponseHeader>& response_header_record() {
  static const auto desc = json::record<ResponseHeader>("ResponseHeader", {
      json::required<&ResponseHeader::id>("id"),
      json::required<&ResponseHeader::reply>("reply"),
  });
  return desc;
}

const json::RecordDesc<WorkerFault>& worker_fault_record() {
  static const auto desc = json::record<WorkerFault>("WorkerFault", {
      json::required<&WorkerFault::kind>("kind"),
      json::required<&WorkerFault::message>("message"),
  });
  return desc;
}

const json::RecordDesc<ErrorEnvelope>& error_envelope_record() {
  static const auto desc = json::record<ErrorEnvelope>("ErrorEnvelope", {
      json::required<&ErrorEnvelope::id>("id"),
      json::required<&ErrorEnvelope::fault>("fault"),
  });
  return desc;
}

// The position of a name is the index that read_worker_reply switches on, so reordering this list
// without the cases would read one variant as another.
constexpr std::string_view kReplyNames[] = {"Vector", "Count", "Text", "Bool", "Scores"};
// Must follow the declaration order of WorkerFaultKind, since the enum value is used as the index:
// kPromptTooLong is 5 and picks "PromptTooLong". Reading and writing share this table, so a
// misplaced name would shift both.
constexpr std::string_view kFaultKindNames[] = {"Embedding",       "ModelLoadFailed", "ModelProvisioning",
                                                "InvalidGrammar",  "GenerationFailed", "PromptTooLong",
                                                "Cancelled",       "VersionMismatch", "Other"};

// A template so that the text and the content deserializer share one body. The variant's name is
// read first, and its index decides which form of content to expect; a failure in either step is
// passed on as the result.
template <typename D>
JsonResult<WorkerReply> read_worker_reply(D& de) {
  return de.deserialize_enum([](auto& access) -> JsonResult<WorkerReply> {
    auto index = access.variant(kReplyNames, std::size(kReplyNames));
    if (!index.ok()) return tq::make_err(std::move(index).error());
    WorkerReply reply;
    // The indices are positions in kReplyNames: "Count" gives 1 and "Scores" gives 4.
    switch (*index) {
      case 0: {
        // Vector carries no content in the header, so it is read as a unit variant, the
        // counterpart of the bare string that write_worker_reply produces. The numbers themselves
        // stay in the payload.
        if (auto s = access.unit_variant(); !s.ok()) return tq::make_err(std::move(s).error());
        reply.value = WorkerReply::Vector{};
        return reply;
      }
      case 1: {
        // The content is read as an optional because a count may be null: {"Count":null} is a
        // valid reply without a number, distinct from {"Count":0}.
        auto count = access.newtype_variant(
            [](auto& content) { return json::JsonRead<std::optional<uint64_t>>::read(content); });
        if (!count.ok()) return tq::make_err(std::move(count).error());
        reply.value = WorkerReply::Count{*count};
        return reply;
      }
      case 2: {
        auto text = access.struct_variant([](auto& content) { return json::read_record(content, text_reply_record()); });
        if (!text.ok()) return tq::make_err(std::move(text).error());
        reply.value = std::move(text).value();
        return reply;
      }
      case 3: {
        auto value = access.newtype_variant([](auto& content) { return json::JsonRead<bool>::read(content); });
        if (!value.ok()) return tq::make_err(std::move(value).error());
        reply.value = WorkerReply::Bool{*value};
        return reply;
      }
      // Stands for index 4, "Scores". A name added to kReplyNames needs its own case above, or it
      // would be read here as a list of floats.
      default: {
        auto scores =
            access.newtype_variant([](auto& content) { return json::JsonRead<std::vector<float>>::read(content); });
        if (!scores.ok()) return tq::make_err(std::move(scores).error());
        reply.value = WorkerReply::Scores{std::move(scores).value()};
        return reply;
      }
    }
  });
}

}  // namespace

// Indexes the table without a range check, so kind must be one of the declared enumerators. The
// view points at static text and never expires.
std::string_view worker_fault_kind_name(WorkerFaultKind kind) {
  return kFaultKindNames[static_cast<size_t>(kind)];
}

// Both parts are views into body, which must outlive them. The cut is at the first line feed, so
// later ones belong to the payload: "{}\na\nb" gives the header "{}" and the payload "a\nb".
ReplyFrameParts split_reply_body(std::string_view body) {
  size_t line_feed = body.find('\n');
  if (line_feed == std::string_view::npos) return {body, {}};
  return {body.substr(0, line_feed), body.substr(line_feed + 1)};
}

JsonResult<HelloInfo> read_hello(std::string_view body) { return json::read_json<HelloInfo>(body); }

JsonResult<ResponseHeader> read_reply_header(std::string_view header) {
  return json::read_json<ResponseHeader>(header);
}

JsonResult<ErrorEnvelope> read_fault(std::string_view body) { return json::read_json<ErrorEnvelope>(body); }

// Writes all six keys even when a value is empty or zero, so the output always has the same shape.
std::string write_worker_hello(const HelloInfo& hello) {
  json::JsonWriter w;
  w.begin_object();
  w.key("model_id").string(hello.model_id);
  w.key("dim").unsigned_integer(hello.dim);
  w.key("max_document_tokens").unsigned_integer(hello.max_document_tokens);
  // The key is written before the branch because both outcomes need a value after it: a budget of
  // 512 gives "prompt_budget_tokens":512, none gives null.
  w.key("prompt_budget_tokens");
  if (hello.prompt_budget_tokens) {
    w.unsigned_integer(*hello.prompt_budget_tokens);
  } else {
    w.null();
  }
  w.key("version").string(hello.version);
  w.key("protocol").unsigned_integer(hello.protocol);
  w.end_object();
  return w.take();
}

// Builds the header as JSON and appends the payload unchanged. With id 7 and a count of 12 the
// result is {"id":7,"reply":{"Count":12}}, a line feed and the payload.
std::string write_worker_reply(const ResponseHeader& header, std::string_view payload) {
  json::JsonWriter w;
  w.begin_object();
  w.key("id").unsigned_integer(header.id);
  w.key("reply");
  // Picks the JSON form at compile time from the alternative that the variant holds. The last
  // branch takes whatever the earlier ones leave, which is Scores, so a new alternative needs a
  // branch of its own before it.
  std::visit(
      [&w](const auto& reply) {
        using T = std::decay_t<decltype(reply)>;
        if constexpr (std::is_same_v<T, WorkerReply::Vector>) {
          w.string("Vector");
        } else if constexpr (std::is_same_v<T, WorkerReply::Count>) {
          w.begin_object().key("Count");
          if (reply.value) {
            w.unsigned_integer(*reply.value);
          } else {
            w.null();
          }
          w.end_object();
        } else if constexpr (std::is_same_v<T, WorkerReply::Text>) {
          w.begin_object().key("Text").begin_object();
          w.key("text").string(reply.text);
          w.key("hit_max_tokens").boolean(reply.hit_max_tokens);
          w.end_object().end_object();
        } else if constexpr (std::is_same_v<T, WorkerReply::Bool>) {
          w.begin_object().key("Bool").boolean(reply.value).end_object();
        } else {
          w.begin_object().key("Scores").begin_array();
          for (float score : reply.values) w.f32(score);
          w.end_array().end_object();
        }
      },
      header.reply.value);
  w.end_object();
  std::string out = w.take();
  // Written even when the payload is empty. JSON allows a line feed inside a string only in
  // escaped form, so the first raw one marks the end of the header for split_reply_body.
  out.push_back('\n');
  out.append(payload);
  return out;
}

// Has no line feed or payload, unlike a reply: the whole body is the JSON object, and read_fault
// takes it undivided.
std::string write_worker_fault(const ErrorEnvelope& fault) {
  json::JsonWriter w;
  w.begin_object();
  w.key("id").unsigned_integer(fault.id);
  w.key("fault").begin_object();
  w.key("kind").string(worker_fault_kind_name(fault.fault.kind));
  w.key("message").string(fault.fault.message);
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace tq::records

namespace tq::records::json {

// Binds each record type to the function that describes it. The nested types need their own
// entries too, since an ErrorEnvelope holds a WorkerFault and that in turn a WorkerFaultKind.
TQ_JSON_READ_RECORD(HelloInfo, hello_record)
TQ_JSON_READ_RECORD(ResponseHeader, response_header_record)
TQ_JSON_READ_RECORD(WorkerFault, worker_fault_record)
TQ_JSON_READ_RECORD(ErrorEnvelope, error_envelope_record)

JsonResult<WorkerReply> JsonRead<WorkerReply>::read(TextDeserializer& de) { return read_worker_reply(de); }
JsonResult<WorkerReply> JsonRead<WorkerReply>::read(ContentDeserializer& de) { return read_worker_reply(de); }

// Uses the table behind worker_fault_kind_name, so a kind that was written reads back as the same
// enumerator.
JsonResult<WorkerFaultKind> JsonRead<WorkerFaultKind>::read(TextDeserializer& de) {
  return read_unit_enum<WorkerFaultKind>(de, kFaultKindNames, std::size(kFaultKindNames));
}
JsonResult<WorkerFaultKind> JsonRead<WorkerFaultKind>::read(ContentDeserializer& de) {
  return read_unit_enum<WorkerFaultKind>(de, kFaultKindNames, std::size(kFaultKindNames));
}

}  // namespace tq::records::json
