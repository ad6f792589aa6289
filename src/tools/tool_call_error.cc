/*
 * Builds the invalid-params error from a decoder's text, and the data object that such errors can
 * carry.
 */
#include "tools/tool_call_error.h"

namespace tq::tools {

ToolCallError to_param_error(const DecodeError& error) {
  return ToolCallError{kInvalidParamsCode, std::string(kDeserializePrefix) + error.text, std::nullopt};
}

Json invalid_params_data() {
  Json data = Json::object();
  data["status"] = "error";
  data["error_code"] = "invalid_params";
  return data;
}

}  // namespace tq::tools
