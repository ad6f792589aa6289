/*
 * Wraps a result record for a tool call, returning a serialization failure as an error value.
 */
#include "catalogue/call_result.h"

namespace tq::catalogue {

tq::Result<Json, std::string> to_call_tool_result(Json record) {
  std::string text;
  try {
    // Has to run before `record` is moved into the result below, which leaves it without its
    // content.
    text = record.dump();
  } catch (const Json::exception& failure) {
    return make_err(std::string("Failed to serialize structured content: ") + failure.what());
  }
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["structuredContent"] = std::move(record);
  result["isError"] = false;
  return result;
}

}  // namespace tq::catalogue
