/*
 * Splits space-separated text and reads typed members out of JSON, answering an unusable member
 * with no value instead of an exception.
 */
#include "account/wire_fields.h"

namespace tq::account {

// The fields are views into text, which must outlive them. "a  b" gives "a", "" and "b", and an
// empty text gives one empty field, so the result is never empty.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    fields.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

std::optional<std::string> text_member(const nlohmann::ordered_json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<crypto::Bytes> bytes_member(const nlohmann::ordered_json& value, const char* name) {
  const auto text = text_member(value, name);
  if (!text) return std::nullopt;
  return crypto::decode_base64url(*text);
}

}  // namespace tq::account
