/*
 * Converts key text to 16 bytes, five bits a symbol, and 16 bytes to hexadecimal text, keeping no
 * state between calls.
 */
#include "sync/sync_keys.h"

#include <cstdint>

namespace tq::sync {
namespace {

// A symbol's index is its value: 'A' is 10 and 'Z' is 31. I, L, O and U are absent, so
// symbol_value gives -1 for them.
constexpr std::string_view kSymbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int symbol_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const size_t at = kSymbols.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

EngineResult<ObjectKey> parse_sync_key(std::string_view text) {
  const auto malformed = [] { return make_err(EngineError::corrupt("sync op names a malformed key")); };
  if (text.size() != 26) return malformed();
  // 130 bits arrive; the value is shifted in as two 64-bit halves, and the
  // top two bits fall off the high half.
  uint64_t high = 0;
  uint64_t low = 0;
  for (char c : text) {
    const int value = symbol_value(c);
    if (value < 0) return malformed();
    // Has to come before low is shifted: it carries over low's top five bits, which the next line
    // pushes out.
    high = (high << 5) | (low >> 59);
    low = (low << 5) | static_cast<uint64_t>(value);
  }
  ObjectKey key;
  for (int i = 0; i < 8; ++i) {
    // Big-endian: i = 0 shifts by 56 and takes the top byte, i = 7 shifts by 0 and takes the
    // lowest.
    key.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    key.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return key;
}

std::string key_hex(std::span<const uint8_t, 16> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace tq::sync
