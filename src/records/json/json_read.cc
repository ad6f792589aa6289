#include "records/json/json_read.h"

namespace tq::records::json {

JsonResult<nlohmann::ordered_json> read_json_value(std::string_view text) {
  return read_json<nlohmann::ordered_json>(text);
}

std::string with_elements(std::string_view name, size_t count) {
  return std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace tq::records::json
