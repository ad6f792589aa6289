/*
 * Sorts the names in a call into the lists of an ArgumentReport and words the refusal when
 * required ones are missing. schema_property_names fills the report, which tool_argument_list then
 * reads without going back to the schema.
 */
#include "catalogue/argument_check.h"

#include <algorithm>

namespace tq::catalogue {
namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text;
}

ArgumentReport schema_property_names(const Json& input_schema, const std::optional<Json>& arguments) {
  ArgumentReport report;
  auto required = input_schema.find("required");
  // A "required" that is absent or not an array simply requires nothing, and entries that are not
  // strings are skipped.
  if (required != input_schema.end() && required->is_array()) {
    for (const auto& name : *required)
      if (name.is_string()) report.required.push_back(name.get<std::string>());
  }
  const Json* properties = nullptr;
  auto found = input_schema.find("properties");
  if (found != input_schema.end() && found->is_object()) properties = &*found;
  if (properties) {
    // Needs `required` filled first: with required [a] and properties a and b, only b is optional.
    for (auto it = properties->begin(); it != properties->end(); ++it)
      if (!contains(report.required, it.key())) report.optional.push_back(it.key());
  }
  // Arguments that are not an object, such as an array or null, are treated as absent.
  const Json* args = arguments && arguments->is_object() ? &*arguments : nullptr;
  for (const auto& name : report.required)
    if (!args || !args->contains(name)) report.missing.push_back(name);
  if (args) {
    for (auto it = args->begin(); it != args->end(); ++it)
      if (!properties || !properties->contains(it.key())) report.unrecognized.push_back(it.key());
  }
  return report;
}

std::string tool_argument_list(const ArgumentReport& report, std::string_view tool_name) {
  std::vector<std::string> accepted = report.required;
  // The optional names go in as one joined entry, so a single "(optional)" after the last covers
  // them all.
  if (!report.optional.empty()) accepted.push_back(joined_names(report.optional) + " (optional)");
  std::string message = std::string(tool_name) + " is missing required field(s): " + joined_names(report.missing) +
                        ". Accepted fields: " + joined_names(accepted) +
                        "; next: resend with the required field(s) filled in.";
  if (!report.unrecognized.empty())
    message += " Not recognized: " + joined_names(report.unrecognized) + " (ignored on a valid call).";
  return message;
}

}  // namespace tq::catalogue
