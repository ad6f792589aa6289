// SHA-256 (FIPS 180-4) of byte strings: the digest every identifier, log hash
// and fingerprint of the account layer is built from. Pure; touches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "crypto/bytes.h"

namespace tq::crypto {

using Digest32 = std::array<uint8_t, 32>;

Digest32 sha256_digest(ByteView bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(ByteView bytes);

}  // namespace tq::crypto
