/*
 * Parses a tag and a short or long length, leaving callers to check that the body fits.
 */
#include "secret_scan/der_header.h"

namespace tq::secret_scan::der {

std::optional<Header> read_header(std::string_view bytes, size_t at) {
  if (at >= bytes.size() || bytes.size() - at < 2) return std::nullopt;
  Header h;
  h.tag = static_cast<uint8_t>(bytes[at]);
  if ((h.tag & 0x1F) == 0x1F) return std::nullopt;
  const auto first = static_cast<uint8_t>(bytes[at + 1]);
  h.body_at = at + 2;
  if ((first & 0x80) == 0) {
    h.length = first;
    return h;
  }
  const size_t count = first & 0x7F;
  if (count == 0 || count > 4 || bytes.size() - h.body_at < count || bytes[h.body_at] == '\0') return std::nullopt;
  // Big-endian: length bytes 82 01 0A give count 2 and length 0x010A, 266, with the body at `at` +
  // 4.
  for (size_t i = 0; i < count; ++i) h.length = (h.length << 8) | static_cast<uint8_t>(bytes[h.body_at + i]);
  if (h.length < 0x80) return std::nullopt;
  h.body_at += count;
  return h;
}

}  // namespace tq::secret_scan::der
