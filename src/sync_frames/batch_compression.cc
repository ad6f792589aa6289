#include "sync_frames/batch_compression.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace tq::sync_frames {

namespace {

constexpr int kLevel = 3;

struct DStreamFree {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

}  // namespace

Result<crypto::Bytes, std::string> compress_batch_body(std::string_view body) {
  crypto::Bytes out(ZSTD_compressBound(body.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), kLevel);
  if (ZSTD_isError(n)) return make_err(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

Status<std::string> decompress_batch_bounded(crypto::ByteView compressed, std::string& out, size_t read_limit) {
  out.clear();
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) return make_err(std::string("out of memory"));
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  // Grown by doubling up to the limit: a frame's declared size is not
  // trusted, only what it really produces.
  out.resize(std::min(read_limit, std::max<size_t>(compressed.size() * 4, ZSTD_DStreamOutSize())));
  size_t produced = 0;
  while (true) {
    if (produced == out.size()) {
      if (out.size() == read_limit) break;
      out.resize(std::min(read_limit, out.size() * 2));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const size_t hint = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(hint)) {
      out.clear();
      return make_err(std::string(ZSTD_getErrorName(hint)));
    }
    produced = o.pos;
    const bool input_done = in.pos == in.size;
    if (input_done && hint == 0) break;  // every frame complete
    // All input taken and room left over: the decoder flushed all it could,
    // so the last frame is cut short.
    if (input_done && o.pos < o.size) {
      out.clear();
      return make_err(std::string("the zstd stream ends inside a frame"));
    }
  }
  out.resize(produced);
  return Status<std::string>::success();
}

}  // namespace tq::sync_frames
