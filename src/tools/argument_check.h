// The argument check and the error promotion around every tools/call: the
// names of the call's arguments compared with the tool's input schema
// (missing required names stop the call; unknown names are only reported),
// the message for missing names, and the turning of a result that reports a
// decoding failure as error text into the invalid-params error.
#pragma once

#include "tools/call_result.h"

#include <string>
#include <vector>

namespace tq::tools {

struct ArgumentReport {
  std::vector<std::string> missing;       // required names absent from the call, schema order
  std::vector<std::string> required;      // the schema's "required" list
  std::vector<std::string> optional;      // the other property names, schema order
  std::vector<std::string> unrecognized;  // argument names the schema lacks, call order
};

// Compares the call's argument names with an input schema. Only presence
// counts (a null value is present); absent arguments miss every required
// name and have nothing unrecognized.
ArgumentReport schema_property_names(const Json& input_schema, const std::optional<Json>& arguments);

// "<tool> is missing required field(s): a, b. Accepted fields: a, b, c, d
// (optional); next: resend with the required field(s) filled in." and, when
// names were not recognized, " Not recognized: x (ignored on a valid call)."
std::string tool_argument_list(const ArgumentReport& report, std::string_view tool_name);

// The error that ends a call with missing required names: -32602, the
// message above, the invalid_params data object.
ToolCallError missing_arguments_error(const ArgumentReport& report, std::string_view tool_name);

// A result flagged as an error whose first text item begins with
// "failed to deserialize parameters:" becomes that -32602 error; every
// other outcome passes unchanged.
ToolOutcome promote_param_error(ToolOutcome outcome);

}  // namespace tq::tools
