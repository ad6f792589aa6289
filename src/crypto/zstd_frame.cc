#include "crypto/zstd_frame.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace tq::crypto {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

struct FrameCctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// What a stream's output starts with and grows by.
constexpr size_t kStreamOutStepBytes = size_t{1} << 20;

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

struct ZstdStreamFrame::Context {
  std::unique_ptr<ZSTD_CCtx, FrameCctxFree> cctx;
  std::string failed;  // the library's words, when it could not start
};

ZstdStreamFrame::ZstdStreamFrame(size_t max_frame_bytes, size_t front, size_t threads)
    : context_(std::make_unique<Context>()), max_frame_bytes_(max_frame_bytes), front_(front), out_pos_(front) {
  context_->cctx.reset(ZSTD_createCCtx());
  if (!context_->cctx) {
    context_->failed = "out of memory";
    return;
  }
  const size_t rc = ZSTD_CCtx_setParameter(context_->cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(rc)) {
    context_->failed = ZSTD_getErrorName(rc);
    return;
  }
  // A library built without threads allows none, and its one thread writes
  // a frame of the same standard form.
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  const size_t most = ZSTD_isError(bounds.error) || bounds.upperBound < 0 ? 0 : static_cast<size_t>(bounds.upperBound);
  if (std::min(threads, most) > 0) {
    ZSTD_CCtx_setParameter(context_->cctx.get(), ZSTD_c_nbWorkers, static_cast<int>(std::min(threads, most)));
  }
}

ZstdStreamFrame::~ZstdStreamFrame() = default;

Result<bool, std::string> ZstdStreamFrame::compress(ByteView text, bool to_the_end) {
  if (!context_->failed.empty()) return make_err(context_->failed);
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  const ZSTD_EndDirective mode = to_the_end ? ZSTD_e_end : ZSTD_e_continue;
  // Output is kept up to one byte past the limit, so a frame that reaches
  // it is told from one that fits exactly.
  const size_t out_limit = front_ + std::min(max_frame_bytes_, SIZE_MAX - front_ - 1) + 1;
  for (;;) {
    if (out_pos_ >= out_.size()) {
      if (out_.size() >= out_limit) {
        given_up_ = true;
        return false;
      }
      out_.resize(std::min(out_limit, std::max(out_.size() * 2, front_ + kStreamOutStepBytes)));
    }
    ZSTD_outBuffer out{out_.data(), out_.size(), out_pos_};
    const size_t left = ZSTD_compressStream2(context_->cctx.get(), &out, &in, mode);
    if (ZSTD_isError(left)) return make_err(std::string(ZSTD_getErrorName(left)));
    out_pos_ = out.pos;
    if (out_pos_ - front_ > max_frame_bytes_) {
      given_up_ = true;
      return false;
    }
    if (to_the_end ? left == 0 : in.pos == in.size) return true;
  }
}

Result<bool, std::string> ZstdStreamFrame::add(ByteView piece) {
  if (given_up_) return false;
  return compress(piece, false);
}

Result<std::optional<Bytes>, std::string> ZstdStreamFrame::finish() {
  if (given_up_) return std::optional<Bytes>();
  TQ_ASSIGN_OR_RETURN(const bool fits, compress({}, true));
  if (!fits) return std::optional<Bytes>();
  out_.resize(out_pos_);
  return std::optional<Bytes>(std::move(out_));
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
  // zstd 1.5 checks a frame's declared content size only when it decodes
  // the frame in one go, into room for all of it, and not when an empty
  // last block ends a frame decoded in steps: whether such a frame read as
  // what it holds or was refused would hang on the cap. Each frame's output
  // is held to its declared size here instead.
  bool at_frame_start = true;
  unsigned long long declared = ZSTD_CONTENTSIZE_UNKNOWN;
  size_t frame_start = 0;
  for (;;) {
    if (at_frame_start) {
      declared = ZSTD_getFrameContentSize(compressed.data() + in.pos, compressed.size() - in.pos);
      frame_start = produced;
      at_frame_start = false;
    }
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
    if (hint == 0) {  // a frame complete
      const bool declares = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
      if (declares && produced - frame_start != declared)
        return make_err(ZstdReadError{ZstdReadFault::kDamaged, "the frame holds other than the size it declares"});
      if (input_done) break;  // every frame complete
      at_frame_start = true;
    }
    // All input taken and room left over: the decoder flushed all it could,
    // so the last frame is cut short.
    if (input_done && buffer.pos < buffer.size) return make_err(ZstdReadError{ZstdReadFault::kCutShort, {}});
  }
  out.resize(produced);
  return out;
}

}  // namespace tq::crypto
