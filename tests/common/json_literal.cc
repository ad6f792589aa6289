#include "common/json_literal.h"

namespace tq::testing {
namespace {

// A parse reads a non-negative whole number as unsigned; an int literal in
// braces makes a signed one.
template <class Json>
void make_whole_numbers_signed(Json& value) {
  if (value.is_number_unsigned()) {
    value = static_cast<typename Json::number_integer_t>(value.template get<typename Json::number_unsigned_t>());
  } else if (value.is_structured()) {
    for (auto& item : value) make_whole_numbers_signed(item);
  }
}

template <class Json>
Json parse_literal(std::string_view text) {
  Json value = Json::parse(text);
  make_whole_numbers_signed(value);
  return value;
}

}  // namespace

JsonLiteral::operator nlohmann::json() const { return parse_literal<nlohmann::json>(text_); }
JsonLiteral::operator nlohmann::ordered_json() const { return parse_literal<nlohmann::ordered_json>(text_); }

}  // namespace tq::testing
