#include "records/json/json_strict_value.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "records/json/json_deserializer.h"
#include "records/json/json_number_text.h"
#include "records/json/json_reader.h"

namespace tq::records::json {
namespace {

using Json = nlohmann::ordered_json;

enum class NumberForm { kValues, kText };

JsonResult<Json> read_strict_value(TextDeserializer& de, NumberForm numbers);

JsonResult<Json> read_strict_object(TextDeserializer& de, NumberForm numbers) {
  return de.deserialize_map("a map", [&de, numbers](TextMapAccess& map) -> JsonResult<Json> {
    Json object = Json::object();
    // Members go straight to the back: the set has already ruled out a
    // repeat, and the ordered map's own insert searches every member.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    std::unordered_set<std::string> seen;
    for (;;) {
      auto key = map.next_key();
      if (!key.ok()) return tq::make_err(std::move(key).error());
      if (!*key) return object;
      if (!seen.insert(**key).second) return tq::make_err(de.reader().fix_position(duplicate_field(**key)));
      JsonStatus status = map.next_value([&](TextDeserializer& value_de) -> JsonStatus {
        auto value = read_strict_value(value_de, numbers);
        if (!value.ok()) return tq::make_err(std::move(value).error());
        members.emplace_back(std::move(**key), std::move(value).value());
        return {};
      });
      if (!status.ok()) return tq::make_err(std::move(status).error());
    }
  });
}

JsonResult<Json> read_strict_array(TextDeserializer& de, NumberForm numbers) {
  return de.deserialize_seq("a sequence", [numbers](TextSeqAccess& seq) -> JsonResult<Json> {
    Json array = Json::array();
    for (;;) {
      auto more = seq.next_element([&](TextDeserializer& element_de) -> JsonStatus {
        auto element = read_strict_value(element_de, numbers);
        if (!element.ok()) return tq::make_err(std::move(element).error());
        array.push_back(std::move(element).value());
        return {};
      });
      if (!more.ok()) return tq::make_err(std::move(more).error());
      if (!*more) return array;
    }
  });
}

bool is_number_content(const Content& content) {
  return content.kind == Content::Kind::kUnsigned || content.kind == Content::Kind::kSigned ||
         content.kind == Content::Kind::kFloat;
}

JsonResult<Json> read_strict_value(TextDeserializer& de, NumberForm numbers) {
  const auto next = de.reader().skip_whitespace();
  if (next && *next == '{') return read_strict_object(de, numbers);
  if (next && *next == '[') return read_strict_array(de, numbers);
  // A plain value (or the reader's fault for whatever stands there).
  const size_t start = de.reader().offset();
  auto plain = de.deserialize_content();
  if (!plain.ok()) return tq::make_err(std::move(plain).error());
  if (numbers == NumberForm::kText && is_number_content(*plain)) {
    return number_text_value(de.reader().text().substr(start, de.reader().offset() - start));
  }
  return plain->to_json();
}

JsonResult<Json> read_strict_text(std::string_view text, NumberForm numbers) {
  JsonReader reader(text);
  TextDeserializer de(reader);
  auto value = read_strict_value(de, numbers);
  if (!value.ok()) return value;
  if (auto end = reader.end(); !end.ok()) return tq::make_err(std::move(end).error());
  return value;
}

}  // namespace

JsonResult<Json> read_strict_json_value(std::string_view text) { return read_strict_text(text, NumberForm::kValues); }

JsonResult<Json> read_strict_json_value(TextDeserializer& de) { return read_strict_value(de, NumberForm::kValues); }

JsonResult<Json> read_json_document(std::string_view text) { return read_strict_text(text, NumberForm::kText); }

}  // namespace tq::records::json
