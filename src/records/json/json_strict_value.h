// One whole JSON text read as a generic value under the strictest rules,
// for messages that more than one program reads (the MCP server, the relay
// client) and for the AI clients' configuration files: a key given twice
// anywhere is refused, every string must be UTF-8 (a lone surrogate escape
// included), integers keep their exact value (past the 64-bit range they
// become floating point, unless kept as text), arrays and objects nest at
// most 127 deep, and only whitespace may follow the value. Objects keep
// their members in text order. One reading notes repeated keys instead of
// refusing them, so that a message refused for one can still be told
// apart from the rest. Pure; touches nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json/json_deserializer.h"
#include "records/json/json_error.h"

namespace tq::records::json {

JsonResult<nlohmann::ordered_json> read_strict_json_value(std::string_view text);

// One value at the reader's place under the same rules, for a value inside
// a record (json_wire.h); what follows it is the caller's to read.
JsonResult<nlohmann::ordered_json> read_strict_json_value(TextDeserializer& de);

// The same rules, with every number kept as the text it was written in
// (json_number_text.h), for a document read to be written back or passed
// on: a user's configuration file, a message the relay forwards. Written
// again through JsonWriter, every number comes out as it came in, and a
// document with a key given twice, which no single rewrite could keep as
// it was, is refused like any text that is not JSON.
JsonResult<nlohmann::ordered_json> read_json_document(std::string_view text);

// A key given again in one object: the keys that lead from the whole value
// to that object (an array element by its index in decimal), the key, and
// the refusal the strict read gives for it, with its place.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
  JsonReadError refusal;
};

// What a read noting repeats found. Only the first repeat is kept whole: a
// line may repeat a key a hundred thousand times, under a path of any
// length, and each repeat kept with its path and place would cost as much
// as the line again.
struct ValueWithRepeats {
  nlohmann::ordered_json value;
  // The first key given again, in text order; none when every key is given
  // once.
  std::optional<RepeatedKey> first_repeat;
  // Every key given again among the whole value's own members (an object's
  // at its top level), each named once, whether or not it was the first.
  std::unordered_set<std::string> repeated_at_top;
};

// The rules of read_strict_json_value, except that a key given again is
// noted rather than refused, and the first of its values kept (every later
// one is still read, and refused for any other fault): for a message whose
// sender must be told which of its requests was refused. Costs one read of
// the text, as the strict read does, however many keys are given again.
JsonResult<ValueWithRepeats> read_json_value_noting_repeats(std::string_view text);

}  // namespace tq::records::json
