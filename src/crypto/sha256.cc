#include "crypto/sha256.h"

#include <openssl/sha.h>

namespace tq::crypto {

Digest32 sha256_digest(ByteView bytes) {
  Digest32 out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(ByteView bytes) { return to_hex(sha256_digest(bytes)); }

}  // namespace tq::crypto
