/*
 * Wipes, compares and fills secret bytes through libsodium and base::fill_random.
 */
#include "crypto/secret.h"

#include <sodium.h>

#include "base/random.h"

namespace tq::crypto {

void wipe(void* p, size_t n) {
  if (n != 0) sodium_memzero(p, n);
}

bool equal_in_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so sodium_memcmp is not reached.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Secret32 random_secret32() {
  Secret32 out;
  base::fill_random(out.data(), out.size());
  return out;
}

}  // namespace tq::crypto
