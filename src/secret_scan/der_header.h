// The header of a DER element, shared by the readers of whole key files
// (binary_keys.h) and of a key body's opening (key_structure.h). Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tq::secret_scan::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kSequence = 0x30;

struct Header {
  uint8_t tag = 0;
  size_t body_at = 0;  // where the body starts in the bytes read
  size_t length = 0;   // the body's length, which may run past those bytes
};

// The element's tag and length at `at`: a low tag number and a definite
// length in its shortest form, as DER has them; none when they are not
// there whole or not so.
std::optional<Header> read_header(std::string_view bytes, size_t at);

}  // namespace tq::secret_scan::der
