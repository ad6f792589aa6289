/*
 * Pairs each record of the export with a descriptor that names its JSON keys and the member each
 * key fills. The records nest: Backend lists Item entries, an Item holds a Conv and a list of
 * Wrapper entries, and a Wrapper holds a Resp. Reading starts at Backend, and the macro lines at
 * the end tie each type to its descriptor function for the JSON reader.
 */
#include "records/grok_export.h"

namespace tq::records::kind_grok {

namespace json = ::tq::records::json;

const json::RecordDesc<Conv>& conv_record() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this first initialisation thread-safe.
  static const auto desc = json::record<Conv>("Conv", {
                                                          json::defaulted<&Conv::id>("id"),
                                                          json::defaulted<&Conv::title>("title"),
                                                          json::defaulted<&Conv::create_time>("create_time"),
                                                          json::defaulted<&Conv::modify_time>("modify_time"),
                                                          json::defaulted<&Conv::temporary>("temporary"),
                                                          json::defaulted<&Conv::leaf_response_id>("leaf_response_id"),
                                                      });
  return desc;
}

const json::RecordDesc<Resp>& resp_record() {
  // The key here is "_id", while Conv uses "id". Since the fields are defaulted, a misspelt key
  // would raise no missing-field fault and would simply leave its member null.
  static const auto desc = json::record<Resp>(
      "Resp", {
                  json::defaulted<&Resp::id>("_id"),
                  json::defaulted<&Resp::message>("message"),
                  json::defaulted<&Resp::sender>("sender"),
                  json::defaulted<&Resp::create_time>("create_time"),
                  json::defaulted<&Resp::parent_response_id>("parent_response_id"),
                  json::defaulted<&Resp::children>("children"),
                  json::defaulted<&Resp::error>("error"),
                  json::defaulted<&Resp::generated_image_urls>("generated_image_urls"),
              });
  return desc;
}

const json::RecordDesc<Wrapper>& wrapper_record() {
  static const auto desc = json::record<Wrapper>("Wrapper", {json::defaulted<&Wrapper::response>("response")});
  return desc;
}

const json::RecordDesc<Item>& item_record() {
  static const auto desc = json::record<Item>("Item", {
                                                          json::defaulted<&Item::conversation>("conversation"),
                                                          json::defaulted<&Item::responses>("responses"),
                                                      });
  return desc;
}

const json::RecordDesc<Backend>& backend_record() {
  // An export with no conversations key still reads, giving an empty list.
  static const auto desc =
      json::record<Backend>("Backend", {json::defaulted<&Backend::conversations>("conversations")});
  return desc;
}

json::JsonResult<Backend> read_backend_json(std::string_view text) { return json::read_json<Backend>(text); }

}  // namespace tq::records::kind_grok

namespace tq::records::json {
// These match the TQ_JSON_READ_DECLARE lines in the header one for one; keep both lists in step.
TQ_JSON_READ_RECORD(kind_grok::Conv, kind_grok::conv_record)
TQ_JSON_READ_RECORD(kind_grok::Resp, kind_grok::resp_record)
TQ_JSON_READ_RECORD(kind_grok::Wrapper, kind_grok::wrapper_record)
TQ_JSON_READ_RECORD(kind_grok::Item, kind_grok::item_record)
TQ_JSON_READ_RECORD(kind_grok::Backend, kind_grok::backend_record)
}  // namespace tq::records::json
