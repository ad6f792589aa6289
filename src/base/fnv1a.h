// FNV-1a, 64-bit variant with its published offset basis and prime: the
// cheap content hash of texts the full-text index compares, of ids the link
// graph files are named by, and of the site files a project record keeps.
// Pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace tq::base {

inline uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace tq::base
