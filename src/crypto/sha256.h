// SHA-256 (FIPS 180-4) of byte strings, whole or in pieces: the digest every identifier, log hash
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

// The digest of bytes handed over in pieces, for inputs too big to hold.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(ByteView bytes);
  // 64 lower-case hexadecimal characters; the stream is spent.
  std::string finish_hex();

 private:
  struct State;
  State* state_;
};

}  // namespace tq::crypto
