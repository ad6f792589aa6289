/*
 * Writes each byte as two hexadecimal digits, high half first, so 0x0a becomes "0a".
 */
#include "crypto/bytes.h"

namespace tq::crypto {

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace tq::crypto
