/*
 * Filters a JSON array by element type, so a malformed list comes back shorter or empty instead of
 * throwing.
 */
#include "handlers/json_strings.h"

namespace tq::handlers {

std::vector<std::string> json_array_strings(const nlohmann::ordered_json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace tq::handlers
