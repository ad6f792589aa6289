/*
 * Recognises reserved device names by the part before the first dot, ignoring ASCII case.
 */
#include "base/file_names.h"

#include <string>

#include "base/text.h"

namespace tq::base {

bool is_reserved_device_name(std::string_view name) {
  // Without a dot, find returns npos and substr keeps the whole name.
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() != 4) return false;
  const std::string_view prefix = std::string_view(stem).substr(0, 3);
  return (prefix == "com" || prefix == "lpt") && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace tq::base
