#include "crypto/zstd_frame.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace tq::crypto {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

size_t zstd_frame_bound(size_t plaintext_bytes) { return ZSTD_compressBound(plaintext_bytes); }

Result<size_t, std::string> zstd_compress_into(ByteView plaintext, std::span<uint8_t> out, int level) {
  const size_t written = ZSTD_compress(out.data(), out.size(), plaintext.data(), plaintext.size(), level);
  if (ZSTD_isError(written)) return make_err(std::string(ZSTD_getErrorName(written)));
  return written;
}

Result<Bytes, std::string> zstd_compress(ByteView plaintext, int level) {
  Bytes out(zstd_frame_bound(plaintext.size()));
  auto written = zstd_compress_into(plaintext, out, level);
  if (!written.ok()) return make_err(std::move(written).error());
  out.resize(*written);
  return out;
}

Result<Bytes, ZstdReadError> zstd_read_capped(ByteView compressed, size_t cap) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return make_err(ZstdReadError{ZstdReadFault::kDamaged, "out of memory"});
  // One byte past the cap is read, so that an output of exactly cap bytes
  // is told from a longer one. The buffer grows by doubling: a frame's
  // declared size is not trusted, only what it really produces.
  const size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  Bytes out(std::min(limit, std::max<size_t>(compressed.size() * 4, ZSTD_DStreamOutSize())));
  size_t produced = 0;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) return make_err(ZstdReadError{ZstdReadFault::kTooLarge, {}});
      out.resize(std::min(limit, std::max(out.size() * 2, out.size() + 1)));
    }
    ZSTD_outBuffer buffer{out.data(), out.size(), produced};
    const size_t hint = ZSTD_decompressStream(dctx.get(), &buffer, &in);
    if (ZSTD_isError(hint)) return make_err(ZstdReadError{ZstdReadFault::kDamaged, ZSTD_getErrorName(hint)});
    produced = buffer.pos;
    if (produced > cap) return make_err(ZstdReadError{ZstdReadFault::kTooLarge, {}});
    const bool input_done = in.pos == in.size;
    if (input_done && hint == 0) break;  // every frame complete
    // All input taken and room left over: the decoder flushed all it could,
    // so the last frame is cut short.
    if (input_done && buffer.pos < buffer.size) return make_err(ZstdReadError{ZstdReadFault::kCutShort, {}});
  }
  out.resize(produced);
  return out;
}

}  // namespace tq::crypto
