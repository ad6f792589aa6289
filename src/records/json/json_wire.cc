/*
 * Holds a value to the same repeated-key rule whether it is still text or already buffered. Text
 * overloads rely on read_strict_json_value, which refuses repeats as it reads; buffered ones take
 * the Content, then walk it. Before either, read_wire calls check_wire_text for a cheap look at
 * length and first byte.
 */
#include "records/json/json_wire.h"

#include <string>
#include <unordered_set>
#include <utility>

namespace tq::records::json {
namespace {

// Buffered values keep a repeated key repeated; the strict rules refuse it
// at any depth.
JsonStatus refuse_repeated_keys(const Content& content) {
  if (content.kind == Content::Kind::kSeq) {
    for (const Content& element : content.seq) TQ_TRY(refuse_repeated_keys(element));
  } else if (content.kind == Content::Kind::kMap) {
    // One set per object, so {"a":{"x":1},"b":{"x":2}} passes while {"x":1,"x":2} is refused. Its
    // views borrow keys from content, which must outlive it.
    std::unordered_set<std::string_view> seen;
    for (const Content::Member& member : content.map) {
      if (!seen.insert(member.first).second) return tq::make_err(duplicate_field(member.first));
      TQ_TRY(refuse_repeated_keys(member.second));
    }
  }
  return {};
}

}  // namespace

JsonResult<nlohmann::ordered_json> StrictValueRead::read(TextDeserializer& de) { return read_strict_json_value(de); }

JsonResult<nlohmann::ordered_json> StrictValueRead::read(ContentDeserializer& de) {
  auto content = de.deserialize_content();
  if (!content.ok()) return tq::make_err(std::move(content).error());
  // Must precede to_json, so that repeats are looked for in the buffered members themselves.
  TQ_TRY(refuse_repeated_keys(*content));
  return content->to_json();
}

JsonStatus pass_strict_member(TextDeserializer& de) {
  auto value = read_strict_json_value(de);
  if (!value.ok()) return tq::make_err(std::move(value).error());
  return {};
}

JsonStatus pass_strict_member(ContentDeserializer& de) {
  auto content = de.deserialize_content();
  if (!content.ok()) return tq::make_err(std::move(content).error());
  return refuse_repeated_keys(*content);
}

JsonStatus check_wire_text(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) {
    return tq::make_err(JsonReadError{"the message is longer than " + std::to_string(max_bytes) + " bytes", 0, 0});
  }
  JsonReader reader(text);
  const auto first = reader.skip_whitespace();
  // Only the opening byte counts here: "{" alone passes and is left to the full read, while blank
  // text falls through to the fault.
  if (first && *first == '{') return {};
  return tq::make_err(reader.peek_invalid_type("an object"));
}

}  // namespace tq::records::json
