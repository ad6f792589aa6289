#include "records/json/json_strict_value.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records/json/json_deserializer.h"
#include "records/json/json_number_text.h"
#include "records/json/json_reader.h"

namespace tq::records::json {
namespace {

using Json = nlohmann::ordered_json;

enum class NumberForm { kValues, kText };

// How one read goes: the number form, and where a repeated key is noted
// instead of refused (none: refused), with the path to the value being
// read, kept only when repeats are noted so a plain read pays nothing.
struct ReadRules {
  NumberForm numbers = NumberForm::kValues;
  ValueWithRepeats* repeats = nullptr;
  std::vector<std::string> path;
};

// Notes one repeat. Only the first is placed (its line and column are
// counted from the start of the text) and given its path; a later one
// counts only where it stands among the top-level members.
void note_repeat(TextDeserializer& de, ReadRules& rules, const std::string& key) {
  ValueWithRepeats& found = *rules.repeats;
  if (rules.path.empty()) found.repeated_at_top.insert(key);
  if (found.first_repeat) return;
  found.first_repeat = RepeatedKey{rules.path, key, de.reader().fix_position(duplicate_field(key))};
}

// The value under `step` is read with the step on the path.
class PathStep {
 public:
  PathStep(ReadRules& rules, const std::string& step) : rules_(rules) {
    if (rules_.repeats) rules_.path.push_back(step);
  }
  ~PathStep() {
    if (rules_.repeats) rules_.path.pop_back();
  }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  ReadRules& rules_;
};

JsonResult<Json> read_strict_value(TextDeserializer& de, ReadRules& rules);

JsonResult<Json> read_strict_object(TextDeserializer& de, ReadRules& rules) {
  return de.deserialize_map("a map", [&de, &rules](TextMapAccess& map) -> JsonResult<Json> {
    Json object = Json::object();
    // Members go straight to the back: the set has already ruled out a
    // repeat, and the ordered map's own insert searches every member.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    std::unordered_set<std::string> seen;
    for (;;) {
      auto key = map.next_key();
      if (!key.ok()) return tq::make_err(std::move(key).error());
      if (!*key) return object;
      const bool repeated = !seen.insert(**key).second;
      if (repeated) {
        if (!rules.repeats) return tq::make_err(de.reader().fix_position(duplicate_field(**key)));
        note_repeat(de, rules, **key);
      }
      JsonStatus status = map.next_value([&](TextDeserializer& value_de) -> JsonStatus {
        auto value = [&] {
          PathStep step(rules, **key);
          return read_strict_value(value_de, rules);
        }();
        if (!value.ok()) return tq::make_err(std::move(value).error());
        // A repeat's later value is read for its faults only; the first stays.
        if (!repeated) members.emplace_back(std::move(**key), std::move(value).value());
        return {};
      });
      if (!status.ok()) return tq::make_err(std::move(status).error());
    }
  });
}

JsonResult<Json> read_strict_array(TextDeserializer& de, ReadRules& rules) {
  return de.deserialize_seq("a sequence", [&rules](TextSeqAccess& seq) -> JsonResult<Json> {
    Json array = Json::array();
    for (;;) {
      auto more = seq.next_element([&](TextDeserializer& element_de) -> JsonStatus {
        auto element = [&] {
          PathStep step(rules, rules.repeats ? std::to_string(array.size()) : std::string());
          return read_strict_value(element_de, rules);
        }();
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

JsonResult<Json> read_strict_value(TextDeserializer& de, ReadRules& rules) {
  const auto next = de.reader().skip_whitespace();
  if (next && *next == '{') return read_strict_object(de, rules);
  if (next && *next == '[') return read_strict_array(de, rules);
  // A plain value (or the reader's fault for whatever stands there).
  const size_t start = de.reader().offset();
  auto plain = de.deserialize_content();
  if (!plain.ok()) return tq::make_err(std::move(plain).error());
  if (rules.numbers == NumberForm::kText && is_number_content(*plain)) {
    return number_text_value(de.reader().text().substr(start, de.reader().offset() - start));
  }
  return plain->to_json();
}

JsonResult<Json> read_strict_text(std::string_view text, ReadRules& rules) {
  JsonReader reader(text);
  TextDeserializer de(reader);
  auto value = read_strict_value(de, rules);
  if (!value.ok()) return value;
  if (auto end = reader.end(); !end.ok()) return tq::make_err(std::move(end).error());
  return value;
}

}  // namespace

JsonResult<Json> read_strict_json_value(std::string_view text) {
  ReadRules rules;
  return read_strict_text(text, rules);
}

JsonResult<Json> read_strict_json_value(TextDeserializer& de) {
  ReadRules rules;
  return read_strict_value(de, rules);
}

JsonResult<Json> read_json_document(std::string_view text) {
  ReadRules rules;
  rules.numbers = NumberForm::kText;
  return read_strict_text(text, rules);
}

JsonResult<ValueWithRepeats> read_json_value_noting_repeats(std::string_view text) {
  ValueWithRepeats read;
  ReadRules rules;
  rules.repeats = &read;
  TQ_ASSIGN_OR_RETURN(read.value, read_strict_text(text, rules));
  return read;
}

}  // namespace tq::records::json
