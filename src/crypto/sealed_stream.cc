/*
 * Compresses a plaintext into one zstd frame and encrypts it piece by piece, handing the sink the
 * header, the ciphertext and then the tag, in stored order. One piece buffer is filled by zstd,
 * encrypted where it lies and passed on, so the whole ciphertext is never held here. The tag comes
 * last, so after a failure the sink may hold the start of an object that cannot be opened.
 */
#include "crypto/sealed_stream.h"

#include <zstd.h>

#include <memory>

#include "crypto/aead_stream.h"
#include "crypto/zstd_frame.h"

namespace tq::crypto {

namespace {

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

Err<SealedError> stream_fault(SealedFault kind, std::string cause = {}) { return make_err(SealedError{kind, std::move(cause)}); }

Err<SealedError> compress_fault(size_t code) { return stream_fault(SealedFault::kCompressFailed, ZSTD_getErrorName(code)); }

}  // namespace

Result<uint64_t, SealedError> seal_streamed_in_format(const SealedFormat& format, const Secret32& key,
                                                      const SealedHeader& header, ByteView extra_data,
                                                      ByteView plaintext, const SealedPieceSink& sink) {
  static_assert(kSealedPieceBytes % 64 == 0, "pieces end on ChaCha20 block boundaries");
  if (format.packing != SealedPacking::kZstd) return stream_fault(SealedFault::kCompressFailed, "only a zstd frame streams");
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return stream_fault(SealedFault::kCompressFailed, "out of memory");
  // The pledged size lets zstd record the content size in the frame header; compression fails if
  // the input does not match it.
  for (size_t rc : {ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel),
                    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), plaintext.size())})
    if (ZSTD_isError(rc)) return compress_fault(rc);

  // The header is the first piece: it and the associated data are known
  // before any text.
  const Bytes stored_header = write_sealed_header(format, header);
  AeadSealStream cipher(key, header.nonce, sealed_associated_data(format, stored_header, extra_data));
  if (!sink(stored_header)) return stream_fault(SealedFault::kSinkFailed);
  Bytes piece(kSealedPieceBytes);

  uint64_t text_bytes = 0;
  auto put_out = [&](size_t n) -> Result<bool, SealedError> {
    if (n == 0) return true;
    if (!cipher.encrypt(std::span(piece.data(), n))) return stream_fault(SealedFault::kTooLargeToSeal);
    text_bytes += n;
    // The buffer is reused for the next piece, so the sink must have copied or finished with these
    // bytes when it returns.
    if (!sink(ByteView(piece.data(), n))) return stream_fault(SealedFault::kSinkFailed);
    return true;
  };

  // Only a full piece may be followed by more, so every piece but the last
  // ends on a block boundary.
  ZSTD_inBuffer in{plaintext.data(), plaintext.size(), 0};
  size_t filled = 0;
  for (;;) {
    ZSTD_outBuffer out{piece.data(), kSealedPieceBytes, filled};
    // All input is there from the start, so every call asks to end the frame. A result above zero
    // means output is still waiting, and the next call goes on at filled.
    const size_t remaining = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return compress_fault(remaining);
    filled = out.pos;
    if (remaining == 0) {
      TQ_TRY(put_out(filled));
      break;
    }
    if (filled == kSealedPieceBytes) {
      TQ_TRY(put_out(filled));
      filled = 0;
    }
  }

  const AeadTag tag = cipher.finish();
  if (!sink(tag)) return stream_fault(SealedFault::kSinkFailed);
  return stored_header.size() + text_bytes + kAeadTagBytes;
}

}  // namespace tq::crypto
