// One whole JSON text read as a generic value under the strictest rules,
// for messages that more than one program reads (the MCP server, the relay
// client) and for the AI clients' configuration files: a key given twice
// anywhere is refused, every string must be UTF-8 (a lone surrogate escape
// included), integers keep their exact value (past the 64-bit range they
// become floating point, unless kept as text), arrays and objects nest at
// most 127 deep, and only whitespace may follow the value. Objects keep
// their members in text order. Pure; touches nothing.
#pragma once

#include <string_view>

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

}  // namespace tq::records::json
