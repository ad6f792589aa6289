// Byte strings as the cryptographic primitives take and give them: a plain
// owned buffer for public values, views for inputs, and the conversions
// between texts and bytes. Pure; touches nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The bytes of a text, without copying.
inline ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The bytes as a text, copied (for public values only: a secret copied into a
// string escapes wiping).
inline std::string text_of(ByteView bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// The bytes as a text, without copying (a secret stays where it is wiped).
inline std::string_view text_view(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Lower-case hexadecimal digits of the bytes.
std::string to_hex(ByteView bytes);

}  // namespace tq::crypto
