// The text elements of a JSON array, as the tool records, the
// administration methods and the sync client read lists of names: strings
// in their order, every other element skipped. Pure.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq::handlers {

// Empty for a value that is not an array.
std::vector<std::string> json_array_strings(const nlohmann::ordered_json& array);

}  // namespace tq::handlers
