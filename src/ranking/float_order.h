// The total order of 32-bit floats that every ranking comparison uses:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Pure.
#pragma once

#include <cstdint>
#include <cstring>

namespace tq::ranking {

inline int32_t total_order_key(float value) {
  int32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// a < b in the total order.
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

}  // namespace tq::ranking
