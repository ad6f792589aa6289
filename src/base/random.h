// The operating system's random source, for keys, nonces and ULIDs. Owns
// nothing but the one-time set-up of libsodium's generator; touches no files.
#pragma once

#include <cstddef>

namespace tq::base {

// Fills out with n bytes from the OS random source. Never fails: a process
// that cannot reach the random source cannot make keys safely and aborts.
void fill_random(void* out, size_t n);

}  // namespace tq::base
