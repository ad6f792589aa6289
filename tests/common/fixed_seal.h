// The fixed key, salt, nonce and key version the sealed formats' known-byte
// tests seal with, so that a format's output can be held to bytes worked
// out elsewhere: key 00..1f, salt a0..af, nonce c0..cb, version 7.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/sealed_object.h"
#include "crypto/secret.h"

namespace tq::testing {

inline crypto::Secret32 fixed_seal_key() {
  crypto::Secret32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

inline crypto::SealedHeader fixed_sealed_header() {
  crypto::SealedHeader header;
  header.key_version = 7;
  for (size_t i = 0; i < header.salt.size(); ++i) header.salt[i] = static_cast<uint8_t>(0xa0 + i);
  for (size_t i = 0; i < header.nonce.size(); ++i) header.nonce[i] = static_cast<uint8_t>(0xc0 + i);
  return header;
}

inline crypto::Bytes bytes_from_hex(std::string_view hex) {
  crypto::Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

}  // namespace tq::testing
