#include "mcp/json_text.h"

#include <unordered_set>
#include <utility>

#include "records/json/json_read.h"

namespace tq::mcp {
namespace {

namespace json = tq::records::json;

json::JsonResult<Json> read_value(json::TextDeserializer& de);

json::JsonResult<Json> read_object(json::TextDeserializer& de) {
  return de.deserialize_map("a map", [&de](json::TextMapAccess& map) -> json::JsonResult<Json> {
    Json object = Json::object();
    // Members go straight to the back: the set has already ruled out a
    // repeat, and the ordered map's own insert searches every member.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    std::unordered_set<std::string> seen;
    for (;;) {
      auto key = map.next_key();
      if (!key.ok()) return make_err(std::move(key).error());
      if (!*key) return object;
      if (!seen.insert(**key).second) return make_err(de.reader().fix_position(json::duplicate_field(**key)));
      json::JsonStatus status = map.next_value([&](json::TextDeserializer& value_de) -> json::JsonStatus {
        auto value = read_value(value_de);
        if (!value.ok()) return make_err(std::move(value).error());
        members.emplace_back(std::move(**key), std::move(value).value());
        return {};
      });
      if (!status.ok()) return make_err(std::move(status).error());
    }
  });
}

json::JsonResult<Json> read_array(json::TextDeserializer& de) {
  return de.deserialize_seq("a sequence", [](json::TextSeqAccess& seq) -> json::JsonResult<Json> {
    Json array = Json::array();
    for (;;) {
      auto more = seq.next_element([&](json::TextDeserializer& element_de) -> json::JsonStatus {
        auto element = read_value(element_de);
        if (!element.ok()) return make_err(std::move(element).error());
        array.push_back(std::move(element).value());
        return {};
      });
      if (!more.ok()) return make_err(std::move(more).error());
      if (!*more) return array;
    }
  });
}

json::JsonResult<Json> read_value(json::TextDeserializer& de) {
  const auto next = de.reader().skip_whitespace();
  if (next && *next == '{') return read_object(de);
  if (next && *next == '[') return read_array(de);
  // A plain value (or the reader's fault for whatever stands there).
  auto plain = de.deserialize_content();
  if (!plain.ok()) return make_err(std::move(plain).error());
  return plain->to_json();
}

}  // namespace

Result<Json, std::string> parse_json_text(std::string_view text) {
  json::JsonReader reader(text);
  json::TextDeserializer de(reader);
  auto value = read_value(de);
  if (!value.ok()) return make_err(value.error().to_string());
  if (auto end = reader.end(); !end.ok()) return make_err(end.error().to_string());
  return std::move(value).value();
}

}  // namespace tq::mcp
