#include "base/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tq::base {

void fill_random(void* out, size_t n) {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init picks and seeds the generator; it returns 1 when another
    // part of the process initialised the library first, which is fine.
    if (sodium_init() < 0) {
      std::fputs("[tavelquorn] the operating system's random source is unavailable\n", stderr);
      std::abort();
    }
  });
  randombytes_buf(out, n);
}

}  // namespace tq::base
