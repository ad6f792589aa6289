// Splits one fuzz input into the pieces a target needs (a few choice bytes,
// then byte strings): small numbers are taken from the front, the rest is
// cut into length-prefixed pieces, so that a mutation of one piece leaves
// the others in place. Every call is safe on an exhausted input (it gives
// zeros and empty strings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tq::fuzz {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // A little-endian u16 from the next two bytes.
  uint16_t u16() {
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }

  // A piece whose length is the next u16 (cut to what is left).
  std::string_view piece() {
    const size_t n = u16();
    return take(n);
  }

  std::string_view take(size_t n) {
    const std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }

  std::string_view rest() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace tq::fuzz
