/*
 * Compares a call's argument names with the tool's schema, words the error for missing names, and
 * turns a decoding failure reported as result text into a proper error. The comparison fills a
 * report, and the message is built from that report alone.
 */
#include "tools/argument_check.h"

#include <algorithm>

namespace tq::tools {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Required names are gathered first because the optional ones are the properties left over. With
// required a, properties a and b, and arguments b and c, the report has a missing, b optional and
// c unrecognized.
ArgumentReport schema_property_names(const Json& input_schema, const std::optional<Json>& arguments) {
  ArgumentReport report;
  auto required = input_schema.find("required");
  if (required != input_schema.end() && required->is_array()) {
    for (const auto& name : *required)
      if (name.is_string()) report.required.push_back(name.get<std::string>());
  }
  // Stays null when the schema has no properties object; every argument name then counts as
  // unrecognized.
  const Json* properties = nullptr;
  auto found = input_schema.find("properties");
  if (found != input_schema.end() && found->is_object()) properties = &*found;
  if (properties) {
    for (auto it = properties->begin(); it != properties->end(); ++it)
      if (!contains(report.required, it.key())) report.optional.push_back(it.key());
  }
  // Arguments that are not an object are treated like absent ones.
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
  // The optional names join as one element, so "(optional)" appears once, after the last of them,
  // and stands for the whole group.
  if (!report.optional.empty()) accepted.push_back(joined(report.optional) + " (optional)");
  std::string message = std::string(tool_name) + " is missing required field(s): " + joined(report.missing) +
                        ". Accepted fields: " + joined(accepted) +
                        "; next: resend with the required field(s) filled in.";
  if (!report.unrecognized.empty())
    message += " Not recognized: " + joined(report.unrecognized) + " (ignored on a valid call).";
  return message;
}

ToolCallError missing_arguments_error(const ArgumentReport& report, std::string_view tool_name) {
  return ToolCallError{kInvalidParamsCode, tool_argument_list(report, tool_name), invalid_params_data()};
}

ToolOutcome promote_param_error(ToolOutcome outcome) {
  if (!outcome.ok() || !outcome.value().is_error) return outcome;
  for (const auto& item : outcome.value().content) {
    // An item without a type compares as null and is skipped. The first text item decides alone;
    // later ones are not looked at.
    if (!item.is_object() || item.value("type", Json()) != "text") continue;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return outcome;
    const auto& message = text->get_ref<const std::string&>();
    // Ends at the colon, so the text matches with or without a space after it. The error keeps the
    // whole message, prefix included.
    constexpr std::string_view kPrefix = "failed to deserialize parameters:";
    if (message.size() >= kPrefix.size() && message.compare(0, kPrefix.size(), kPrefix) == 0)
      return make_err(ToolCallError{kInvalidParamsCode, message, invalid_params_data()});
    return outcome;
  }
  return outcome;
}

}  // namespace tq::tools
