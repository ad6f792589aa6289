// Small readers and writers of the JSON the account flows exchange with the
// account service and the pages: an array member that is there and is an
// array, and a list of words as a JSON array. Pure.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace tq::account_pages {

// The member when it is an array; none for anything else.
inline const nlohmann::ordered_json* array_member(const nlohmann::ordered_json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it != value.end() && it->is_array() ? &*it : nullptr;
}

inline nlohmann::ordered_json word_array(std::span<const std::string> words) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& w : words) list.push_back(w);
  return list;
}

}  // namespace tq::account_pages
