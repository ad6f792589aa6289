// The MCP tool result (CallToolResult) made from a result record: one text
// item holding the record as compact JSON and the same object as
// structuredContent, isError false. Failures never travel in this object;
// they are ToolCallError values.
#pragma once

#include "base/result.h"
#include "tools/record_json.h"
#include "tools/tool_call_error.h"

#include <vector>

namespace tq::tools {

struct CallToolResult {
  std::vector<Json> content;  // content items as sent, e.g. {"type": "text", "text": ...}
  std::optional<Json> structured_content;
  bool is_error = false;

  // {"content": [...], "structuredContent": {...}, "isError": false}.
  Json to_json() const;
};

// What one tools/call ends with.
using ToolOutcome = tq::Result<CallToolResult, ToolCallError>;

// The tool result of a written record. A record that cannot be written as
// JSON text (a string that is not UTF-8) fails with -32603 "Failed to
// serialize structured content: " + the writer's reason, and no data.
ToolOutcome to_call_tool_result(Json record);

template <ToolRecord R>
ToolOutcome encode_result(const R& record) {
  return to_call_tool_result(to_json(record));
}

}  // namespace tq::tools
