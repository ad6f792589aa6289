/*
 * Turns requests and cancels into JSON text and back, packs float vectors into bytes, and cuts a
 * list of texts into batches that fit a frame. A request is written as an id plus a one-key object
 * whose key names the variant alternative; reading finds that name in a table and uses its
 * position to pick the field description to read with. The name table, the alternatives of the
 * variant and the cases of the switch are tied together by position alone, so they must change
 * together.
 */
#include "models/worker_protocol_records.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/version.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"

namespace tq::models {

namespace json = records::json;

namespace {

// Indexed by the variant index when writing and searched by name when reading, so the order is
// that of the alternatives of WorkerRequest. A new request goes at the same position in both, with
// its own case in the reader's switch.
constexpr std::string_view kRequestNames[] = {
    "EmbedDocument",  "EmbedDocumentInteractive", "EmbedQuery", "CountDocumentTokens", "Complete",
    "CountPromptTokens", "GroundednessFast",       "ScoreMany",  "Fits",       "EmbedDocuments",
};

template <typename T>
const json::RecordDesc<T>& text_request_desc(std::string_view name) {
  // One description is built per T, with the name given on the first call; a later call with
  // another name for the same T would get the first one back. The request structs are distinct
  // types even where their fields are alike, so each has its own.
  static const json::RecordDesc<T> desc = json::variant_record<T>(name, {json::required<&T::text>("text")});
  return desc;
}

const json::RecordDesc<CompleteRequest>& complete_desc() {
  // The grammar may be left out by a sender, although write_request_envelope puts the key in every
  // Complete request, with null when there is no grammar.
  static const auto desc = json::variant_record<CompleteRequest>(
      "WorkerRequest::Complete",
      {json::required<&CompleteRequest::prompt>("prompt"), json::optional<&CompleteRequest::grammar>("grammar")});
  return desc;
}

const json::RecordDesc<GroundednessFastRequest>& groundedness_desc() {
  static const auto desc = json::variant_record<GroundednessFastRequest>(
      "WorkerRequest::GroundednessFast", {json::required<&GroundednessFastRequest::query>("query"),
                                          json::required<&GroundednessFastRequest::answer>("answer"),
                                          json::required<&GroundednessFastRequest::cited>("cited")});
  return desc;
}

const json::RecordDesc<ScoreManyRequest>& score_many_desc() {
  static const auto desc = json::variant_record<ScoreManyRequest>(
      "WorkerRequest::ScoreMany",
      {json::required<&ScoreManyRequest::query>("query"), json::required<&ScoreManyRequest::passages>("passages")});
  return desc;
}

const json::RecordDesc<FitsRequest>& fits_desc() {
  static const auto desc = json::variant_record<FitsRequest>(
      "WorkerRequest::Fits",
      {json::required<&FitsRequest::query>("query"), json::required<&FitsRequest::passage>("passage")});
  return desc;
}

const json::RecordDesc<EmbedDocumentsRequest>& embed_documents_desc() {
  static const auto desc = json::variant_record<EmbedDocumentsRequest>(
      "WorkerRequest::EmbedDocuments", {json::required<&EmbedDocumentsRequest::texts>("texts")});
  return desc;
}

// Reads the content as a T, which is deduced from the description, and then converts it to Out.
// With Out a variant, the type of the description alone decides which alternative is held.
template <typename Out, typename T, typename Access>
JsonResult<Out> struct_variant_as(Access& access, const json::RecordDesc<T>& desc) {
  auto value = access.struct_variant([&](auto& content) { return json::read_record(content, desc); });
  if (!value.ok()) return make_err(std::move(value).error());
  return Out(std::move(value).value());
}

}  // namespace

}  // namespace tq::models

namespace tq::records::json {

// A specialization has to be declared in the template's own namespace and before the first use
// that would instantiate it. That is why tq::models is closed and reopened around it, and why
// request_envelope_desc comes later.
template <>
struct JsonRead<models::WorkerRequest> {
  using value_type = models::WorkerRequest;
  template <typename D>
  static JsonResult<models::WorkerRequest> read(D& de) {
    using models::WorkerRequest;
    return de.deserialize_enum([](auto& access) -> JsonResult<WorkerRequest> {
      // The index is the place of the name in kRequestNames: "Complete" gives 4 and so reads with
      // complete_desc.
      auto index = access.variant(models::kRequestNames, std::size(models::kRequestNames));
      if (!index.ok()) return make_err(std::move(index).error());
      switch (*index) {
        case 0:
          return models::struct_variant_as<WorkerRequest>(
              access, models::text_request_desc<models::EmbedDocumentRequest>("WorkerRequest::EmbedDocument"));
        case 1:
          return models::struct_variant_as<WorkerRequest>(
              access, models::text_request_desc<models::EmbedDocumentInteractiveRequest>(
                          "WorkerRequest::EmbedDocumentInteractive"));
        case 2:
          return models::struct_variant_as<WorkerRequest>(
              access, models::text_request_desc<models::EmbedQueryRequest>("WorkerRequest::EmbedQuery"));
        case 3:
          return models::struct_variant_as<WorkerRequest>(
              access,
              models::text_request_desc<models::CountDocumentTokensRequest>("WorkerRequest::CountDocumentTokens"));
        case 4: return models::struct_variant_as<WorkerRequest>(access, models::complete_desc());
        case 5:
          return models::struct_variant_as<WorkerRequest>(
              access, models::text_request_desc<models::CountPromptTokensRequest>("WorkerRequest::CountPromptTokens"));
        case 6: return models::struct_variant_as<WorkerRequest>(access, models::groundedness_desc());
        case 7: return models::struct_variant_as<WorkerRequest>(access, models::score_many_desc());
        case 8: return models::struct_variant_as<WorkerRequest>(access, models::fits_desc());
        // The table has ten names, so this takes index 9, EmbedDocuments. An eleventh name without
        // a case of its own would land here too.
        default: return models::struct_variant_as<WorkerRequest>(access, models::embed_documents_desc());
      }
    });
  }
};

}  // namespace tq::records::json

namespace tq::models {

namespace {

// The req member is a WorkerRequest, so its content is read by the JsonRead specialization above.
const json::RecordDesc<RequestEnvelope>& request_envelope_desc() {
  static const auto desc = json::record<RequestEnvelope>(
      "RequestEnvelope", {json::required<&RequestEnvelope::id>("id"), json::required<&RequestEnvelope::req>("req")});
  return desc;
}

const json::RecordDesc<CancelEnvelope>& cancel_envelope_desc() {
  static const auto desc = json::record<CancelEnvelope>("CancelEnvelope", {json::required<&CancelEnvelope::id>("id")});
  return desc;
}

}  // namespace
}  // namespace tq::models

namespace tq::models {

namespace {

template <typename T>
JsonResult<T> read_whole(std::string_view text, const json::RecordDesc<T>& desc) {
  json::JsonReader reader(text);
  json::TextDeserializer de(reader);
  JsonResult<T> value = json::read_record(de, desc);
  if (!value.ok()) return value;
  // Reading the record stops where the record ends, so text left behind it has to be asked about
  // separately. An error inside the record is reported in preference to this one.
  if (auto end = reader.end(); !end.ok()) return make_err(std::move(end).error());
  return value;
}

void write_text_fields(json::JsonWriter& w, std::string_view text) {
  w.begin_object().key("text").string(text).end_object();
}

}  // namespace

// A ScoreManyRequest has index 7 and gives "ScoreMany". The request must hold a value, since the
// index of a valueless variant lies outside the table.
std::string_view worker_request_name(const WorkerRequest& request) { return kRequestNames[request.index()]; }


HelloInfo base_hello() {
  HelloInfo hello;
  hello.version = kProductVersion;
  hello.protocol = kWorkerProtocol;
  return hello;
}

// A Fits request with id 7 comes out as {"id":7,"req":{"Fits":{"query":"q","passage":"p"}}}. The
// key under req comes from the same table the reader searches, which keeps the two sides in step.
std::string write_request_envelope(const RequestEnvelope& envelope) {
  json::JsonWriter w;
  w.begin_object().key("id").unsigned_integer(envelope.id).key("req").begin_object();
  w.key(worker_request_name(envelope.req));
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        // Types with fields other than text need a branch of their own. The last branch uses
        // r.text, so a new type without that member fails to compile there instead of being
        // written wrongly.
        if constexpr (std::is_same_v<R, CompleteRequest>) {
          w.begin_object().key("prompt").string(r.prompt).key("grammar");
          if (r.grammar) w.string(*r.grammar);
          else w.null();
          w.end_object();
        } else if constexpr (std::is_same_v<R, GroundednessFastRequest>) {
          w.begin_object().key("query").string(r.query).key("answer").string(r.answer).key("cited").begin_array();
          // Each pair becomes a two-element array, ["id","text"], which keeps the order and allows
          // the same id twice.
          for (const auto& [id, text] : r.cited) w.begin_array().string(id).string(text).end_array();
          w.end_array().end_object();
        } else if constexpr (std::is_same_v<R, ScoreManyRequest>) {
          w.begin_object().key("query").string(r.query).key("passages").begin_array();
          for (const std::string& passage : r.passages) w.string(passage);
          w.end_array().end_object();
        } else if constexpr (std::is_same_v<R, EmbedDocumentsRequest>) {
          w.begin_object().key("texts").begin_array();
          for (const std::string& text : r.texts) w.string(text);
          w.end_array().end_object();
        } else if constexpr (std::is_same_v<R, FitsRequest>) {
          w.begin_object().key("query").string(r.query).key("passage").string(r.passage).end_object();
        } else {
          write_text_fields(w, r.text);
        }
      },
      envelope.req);
  w.end_object().end_object();
  return w.take();
}

std::string write_cancel_envelope(const CancelEnvelope& envelope) {
  json::JsonWriter w;
  w.begin_object().key("id").unsigned_integer(envelope.id).end_object();
  return w.take();
}

JsonResult<RequestEnvelope> read_request_envelope(std::string_view body) {
  return read_whole(body, request_envelope_desc());
}
JsonResult<CancelEnvelope> read_cancel_envelope(std::string_view body) {
  return read_whole(body, cancel_envelope_desc());
}
std::optional<std::vector<float>> decode_vector_payload(std::string_view payload) {
  // An empty payload passes this test and gives an empty vector, not nullopt.
  if (payload.size() % 4 != 0) return std::nullopt;
  std::vector<float> vector(payload.size() / 4);
  for (size_t i = 0; i < vector.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + 4 * i);
    // Put together by shifts, so the result does not depend on the byte order of the host. Bytes
    // 00 00 80 3f give 0x3f800000, which is 1.0 as an IEEE float.
    const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                          (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    // Copies the bit pattern; a cast would convert the integer's value instead.
    std::memcpy(&vector[i], &bits, 4);
  }
  return vector;
}

// The inverse of decode_vector_payload: bits are copied, not rounded or printed, so decoding gives
// back the same patterns. A vector of n floats takes 4n bytes, with no count in front.
std::string encode_vector_payload(const std::vector<float>& vector) {
  std::string out(vector.size() * 4, '\0');
  for (size_t i = 0; i < vector.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &vector[i], 4);
    out[4 * i] = static_cast<char>(bits & 0xff);
    out[4 * i + 1] = static_cast<char>((bits >> 8) & 0xff);
    out[4 * i + 2] = static_cast<char>((bits >> 16) & 0xff);
    out[4 * i + 3] = static_cast<char>((bits >> 24) & 0xff);
  }
  return out;
}

// Extends a run text by text, keeping one size estimate for the request and one for the answer,
// and closes it just before the text that would break a limit. With a budget of 300, dim 4 and
// 10-byte texts, each text counts 63: the request grows from 128 to 191 and 254, and a third would
// make 317, so runs hold two texts.
std::vector<std::pair<size_t, size_t>> embed_documents_runs(const std::vector<std::string>& texts, uint16_t dim,
                                                            size_t max_texts, size_t frame_budget) {
  // The envelope and the reply header around the lists, with room for the
  // widest id; a text costs at most six bytes a byte once escaped ("\u0000")
  // plus its quotes and comma.
  constexpr size_t kEnvelope = 128;
  const size_t vector_bytes = size_t{4} * dim;
  std::vector<std::pair<size_t, size_t>> runs;
  size_t begin = 0;
  size_t request = kEnvelope;
  size_t answer = kEnvelope;
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t text_bytes = 6 * texts[i].size() + 3;
    const bool full = i - begin == max_texts || request + text_bytes > frame_budget ||
                      answer + vector_bytes > frame_budget;
    // A run is not closed while it is empty. An oversized text therefore enters a fresh run, and
    // the next text finds that run full and closes it.
    if (i > begin && full) {
      runs.emplace_back(begin, i);
      begin = i;
      request = kEnvelope;
      answer = kEnvelope;
    }
    request += text_bytes;
    answer += vector_bytes;
  }
  // Closes the last run, which no later text did. An empty list gives no runs.
  if (begin < texts.size()) runs.emplace_back(begin, texts.size());
  return runs;
}

}  // namespace tq::models
