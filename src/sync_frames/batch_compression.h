// The zstd layer of a sealed batch: the body compressed into one frame at
// level 3, and decompression that never grows its output past a cap, so a
// small frame cannot make this computer allocate without bound. Pure;
// touches nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tq::sync_frames {

// The largest body a batch may expand to.
inline constexpr size_t kMaxBatchBodyBytes = size_t{256} << 20;

// One zstd frame of the bytes at level 3, or the library's cause.
Result<crypto::Bytes, std::string> compress_batch_body(std::string_view body);

// Decompresses the zstd stream into out, reading at most read_limit bytes
// of output (the callers pass their cap and one byte, and refuse an output
// longer than the cap). Gives the decoder's cause on a damaged or cut
// stream; out then holds nothing.
Status<std::string> decompress_batch_bounded(crypto::ByteView compressed, std::string& out,
                                             size_t read_limit = kMaxBatchBodyBytes + 1);

}  // namespace tq::sync_frames
