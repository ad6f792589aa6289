// The MCP tool result (CallToolResult) made from a result record: one text
// item holding the record as compact JSON and the same object as
// structuredContent, isError false. Failures never travel in this object:
// the caller answers them as tool errors.
#pragma once

#include "base/result.h"
#include "catalogue/record_json.h"

#include <string>

namespace tq::catalogue {

// {"content": [{"type": "text", "text": <compact record>}],
//  "structuredContent": <record>, "isError": false}, or, for a record that
// cannot be written as JSON text (a string that is not UTF-8), the message
// "Failed to serialize structured content: " + the writer's reason.
tq::Result<Json, std::string> to_call_tool_result(Json record);

template <ToolRecord R>
tq::Result<Json, std::string> encode_result(const R& record) {
  return to_call_tool_result(to_json(record));
}

}  // namespace tq::catalogue
