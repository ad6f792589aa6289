#include "base/constant_time.h"

#include <algorithm>

namespace tq::base {

bool constant_time_equal(std::string_view a, std::string_view b) {
  const size_t longer = std::max(a.size(), b.size());
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char acc = static_cast<unsigned char>(a.size() != b.size());
  for (size_t i = 0; i < longer; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    acc = acc | static_cast<unsigned char>(x ^ y);
  }
  return acc == 0;
}

}  // namespace tq::base
