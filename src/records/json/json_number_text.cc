#include "records/json/json_number_text.h"

#include <cstdint>
#include <vector>

namespace tq::records::json {
namespace {

// No other producer of binary values exists in the system; the subtype
// still tells a number text apart from any that might.
constexpr std::uint64_t kNumberTextSubtype = 0x4e;

}  // namespace

nlohmann::ordered_json number_text_value(std::string_view text) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

std::optional<std::string_view> number_text(const nlohmann::ordered_json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace tq::records::json
