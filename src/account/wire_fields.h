// The readers the account layer's wire forms share: payload fields split at
// single spaces, base64url values of an exact length, and JSON members read
// strictly by type and range (a member of the wrong type or out of range is
// no value). Pure.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/base64url.h"

namespace tq::account {

// Split at every single space: two spaces in a row make an empty field.
std::vector<std::string_view> split_spaces(std::string_view text);

template <size_t N>
std::optional<std::array<uint8_t, N>> decode_exact(std::string_view text) {
  auto bytes = crypto::decode_base64url(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<std::string> text_member(const nlohmann::ordered_json& value, const char* name);

// A JSON integer (never a float) within Int's range.
template <typename Int>
std::optional<Int> integer_member(const nlohmann::ordered_json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    // A negative value never fits an unsigned type (compared as signed, so
    // -1 is not read as the largest unsigned value).
    if constexpr (std::is_unsigned_v<Int>) {
      if (v < 0) return std::nullopt;
    }
    if (std::cmp_less(v, std::numeric_limits<Int>::min()) || std::cmp_greater(v, std::numeric_limits<Int>::max())) {
      return std::nullopt;
    }
    return static_cast<Int>(v);
  }
  return std::nullopt;
}

// A text member decoded as base64url (trailing "=" removed first).
std::optional<crypto::Bytes> bytes_member(const nlohmann::ordered_json& value, const char* name);

}  // namespace tq::account
