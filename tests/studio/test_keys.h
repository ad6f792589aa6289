// Vault keys and contents the format tests seal with.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "account/key_derivation.h"
#include "base/random.h"
#include "crypto/bytes.h"

namespace tq::studio::testing {

inline constexpr std::string_view kAccount = "acct-1";
inline constexpr std::string_view kDidNotOpen = "an object did not open: wrong key, or it was changed";

inline account::VaultKey vault_key(int32_t version, uint8_t fill) {
  account::VaultKey key;
  key.version = version;
  for (size_t i = 0; i < 32; ++i) key.key[i] = static_cast<uint8_t>(fill + i);
  return key;
}

// Bytes zstd cannot shrink.
inline crypto::Bytes random_bytes(size_t n) {
  crypto::Bytes out(n);
  if (n > 0) base::fill_random(out.data(), n);
  return out;
}

}  // namespace tq::studio::testing
