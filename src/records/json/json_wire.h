// Messages that cross a process boundary (the daemon's answers to its
// clients, the account service's bodies, a page's messages to its native
// side) read as records under the strictest rules: the strict whole-value
// reader's (a key given twice anywhere is refused, every string is UTF-8,
// only whitespace follows the value, at most 127 levels deep), with the
// record's own fields checked by type and presence, a message past its
// size limit refused before it is read, and only the object form of a
// record taken. A message is refused with the reader's text instead of
// being read one way by one program and another way by the next. Pure;
// touches nothing.
//
// A wire record is described like any record (json_read.h), with
// wire_record in place of record; a field holding any JSON value names
// StrictValueRead as its reader.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/json/json_read.h"
#include "records/json/json_strict_value.h"

namespace tq::records::json {

// Any JSON value, read by the strict whole-value rules.
struct StrictValueRead {
  using value_type = nlohmann::ordered_json;
  static JsonResult<nlohmann::ordered_json> read(TextDeserializer& de);
  static JsonResult<nlohmann::ordered_json> read(ContentDeserializer& de);
};

// A member a wire record does not name, read by the same rules and dropped.
JsonStatus pass_strict_member(TextDeserializer& de);
JsonStatus pass_strict_member(ContentDeserializer& de);

// A record of a message, named "struct <name>" in faults like any record,
// whose unknown members are read strictly before they are dropped.
template <typename T>
RecordDesc<T> wire_record(std::string_view name, std::initializer_list<FieldDesc<T>> fields) {
  RecordDesc<T> desc = record<T>(name, fields);
  desc.pass_text = [](TextDeserializer& de) { return pass_strict_member(de); };
  desc.pass_content = [](ContentDeserializer& de) { return pass_strict_member(de); };
  return desc;
}

// "the message is longer than <n> bytes" when the text is; when it holds
// anything but an object, the reader's fault for what stands there
// ("invalid type: sequence, expected an object at line 1 column 1").
JsonStatus check_wire_text(std::string_view text, size_t max_bytes);

// One whole message as the record T (a wire record, whose JsonRead is a
// RecordRead): at most `max_bytes`, an object, then nothing but whitespace.
template <typename T, typename Reader = JsonRead<T>>
JsonResult<T> read_wire(std::string_view text, size_t max_bytes) {
  if (auto checked = check_wire_text(text, max_bytes); !checked.ok()) return tq::make_err(std::move(checked).error());
  return read_json<T, Reader>(text);
}

}  // namespace tq::records::json
