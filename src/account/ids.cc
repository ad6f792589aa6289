/*
 * Checks ids byte by byte against a fixed length and alphabet, and percent-encodes text for URLs,
 * independent of the locale.
 */
#include "account/ids.h"

namespace tq::account {

bool is_valid_ulid(std::string_view text) {
  // 26 characters of 5 bits hold 130 bits but a ULID has 128, so the first stops at 7. The size
  // test must come before `text[0]`.
  if (text.size() != 26 || text[0] < '0' || text[0] > '7') return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

bool is_device_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string url_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // A plain char may be negative and would index outside `kHex`. Byte 0xE9 splits into 14 and 9,
    // giving "%E9".
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                            u == '.' || u == '_' || u == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace tq::account
