// The argument check that runs before every tools/call is routed: the
// names of the call's arguments compared with the tool's input schema
// (missing required names stop the call; unknown names are only reported),
// and the message for missing names. Pure functions.
#pragma once

#include "catalogue/json_value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::catalogue {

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

// The names joined with ", ".
std::string joined_names(const std::vector<std::string>& names);

}  // namespace tq::catalogue
