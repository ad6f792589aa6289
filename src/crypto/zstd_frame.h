// zstd as the sealed formats use it: one frame written at a level, and
// reading that never grows its output past a cap, however much a frame
// claims or its blocks expand, so a small sealed object cannot make this
// computer allocate without bound. Pure; touches nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tq::crypto {

inline constexpr int kZstdLevel = 3;

// Room enough for the frame of a text of this length.
size_t zstd_frame_bound(size_t plaintext_bytes);

// Writes one zstd frame of the text into out (zstd_frame_bound long at
// least) and gives its length, or the library's words.
Result<size_t, std::string> zstd_compress_into(ByteView plaintext, std::span<uint8_t> out, int level = kZstdLevel);

// One zstd frame of the text.
Result<Bytes, std::string> zstd_compress(ByteView plaintext, int level = kZstdLevel);

enum class ZstdReadFault : uint8_t {
  kDamaged,   // the decoder refused; cause holds its words
  kCutShort,  // the input ends inside a frame
  kTooLarge,  // the output would pass the cap
};

struct ZstdReadError {
  ZstdReadFault fault;
  std::string cause;
};

// Every frame of the stream, one after the other, as long as the output
// stays within cap bytes.
Result<Bytes, ZstdReadError> zstd_read_capped(ByteView compressed, size_t cap);

}  // namespace tq::crypto
