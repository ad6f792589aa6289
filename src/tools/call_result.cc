/*
 * Wraps a result record as a tool result and writes that result as JSON.
 */
#include "tools/call_result.h"

namespace tq::tools {

Json CallToolResult::to_json() const {
  Json out = Json::object();
  out["content"] = Json::array();
  for (const auto& item : content) out["content"].push_back(item);
  // Without structured content the key is left out, not written as null.
  if (structured_content) out["structuredContent"] = *structured_content;
  out["isError"] = is_error;
  return out;
}

ToolOutcome to_call_tool_result(Json record) {
  std::string text;
  try {
    // The text must be made before the record is moved into the result below. A throwing dump is
    // caught here, so callers see an error value.
    text = record.dump();
  } catch (const Json::exception& failure) {
    return make_err(ToolCallError{kInternalErrorCode,
                                  std::string("Failed to serialize structured content: ") + failure.what(),
                                  std::nullopt});
  }
  CallToolResult result;
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  result.content.push_back(std::move(item));
  result.structured_content = std::move(record);
  return result;
}

}  // namespace tq::tools
