#include "fts/utf8.h"

namespace tq::fts {

size_t decode_utf8_at(std::string_view text, size_t pos, char32_t* out) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t width;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *out = kReplacementCharacter;
    return 1;
  }
  size_t i = pos + 1;
  for (size_t k = 1; k < width; ++k, ++i) {
    const uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (i >= text.size() || byte(i) < min || byte(i) > max) {
      *out = kReplacementCharacter;
      return i - pos;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  *out = cp;
  return width;
}

std::string utf8_lossy(std::string_view bytes) {
  // A U+FFFD the text holds itself is well formed and kept as it is.
  constexpr std::string_view kEncodedReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  // Well-formed bytes are copied a run at a time: at open every stored
  // text passes through here.
  size_t kept = 0;  // where the well-formed bytes not yet copied start
  for (size_t pos = 0; pos < bytes.size();) {
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    const size_t used = decode_utf8_at(bytes, pos, &cp);
    if (cp == kReplacementCharacter && bytes.substr(pos, used) != kEncodedReplacement) {
      out.append(bytes.substr(kept, pos - kept));
      append_utf8(out, kReplacementCharacter);
      kept = pos + used;
    }
    pos += used;
  }
  out.append(bytes.substr(kept));
  return out;
}

}  // namespace tq::fts
