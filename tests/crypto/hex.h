// Hexadecimal test inputs, as the RFCs print them.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace tq::crypto::test {

// Decodes hex text two digits at a time, in either case, and builds secret and public keys from
// the bytes.
inline Bytes unhex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}
inline Secret32 secret_hex(std::string_view hex) { return Secret32(unhex(hex)); }
// The text must give a key that public_key_from accepts, since the result is dereferenced
// unchecked.
inline PublicKey32 public_hex(std::string_view hex) { return *public_key_from(unhex(hex)); }

}  // namespace tq::crypto::test
