// A zstd frame (RFC 8878) of RLE blocks that declares no content size and
// expands to blocks * 128 KiB of spaces from four bytes a block: what a peer
// holding a key would send to exhaust memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq::testing {

inline std::vector<uint8_t> zstd_rle_bomb(size_t blocks) {
  std::vector<uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38};  // no content size, 128 KiB window
  const uint32_t size = 128 * 1024;
  for (size_t i = 0; i < blocks; ++i) {
    const uint32_t header = (size << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
    frame.insert(frame.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                               static_cast<uint8_t>(header >> 16), ' '});
  }
  return frame;
}

}  // namespace tq::testing
