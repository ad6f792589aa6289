/*
 * Seals a body into a frame and opens it again, for two kinds that differ only in the magic, the
 * sentences and the class of one error. The cryptography and compression belong to the
 * sealed-object layer; this code picks the format, derives a key per frame and turns faults into
 * the kind's own words. Sealing makes a fresh header, derives the batch key from its salt and
 * seals under both. Opening runs the other way: the header gives the version that selects a held
 * key and the salt that derives the batch key.
 */
#include "sync_frames/batch_frame.h"

namespace tq::sync_frames {

using account::AccountError;

// The initializers go by position, so their order must match the fields of FrameKind; most are
// texts, and a swap would compile without complaint.
const FrameKind kPersonalFrame = {
    "TQS1",
    "A sync batch is malformed.",
    "A sync batch needs vault key v",
    ", which this computer doesn't hold. Sync keys first.",
    true,
    "A sync batch failed authentication (wrong key, or altered in storage).",
    "A sync batch didn't decompress: ",
    "A sync batch expands beyond 256 MiB. Not applying it.",
    "A sync batch didn't parse: ",
    "Sync batch format v",
    "compressing a sync batch: ",
    "encrypting a sync batch failed",
};

// The false makes an unheld partition key a plain message, where a personal frame reports
// something missing.
const FrameKind kSharedFrame = {
    "TQT1",
    "A shared batch is malformed.",
    "A shared batch needs partition key v",
    ", which this computer doesn't have yet.",
    false,
    "A shared batch failed authentication.",
    "A shared batch didn't decompress: ",
    "A shared batch expands beyond 256 MiB. Not applying it.",
    "A shared batch didn't parse: ",
    "Shared batch format v",
    "compressing a shared batch: ",
    "encrypting a shared batch failed",
};

namespace {

AccountError text_error(std::string_view a, std::string_view b = {}) {
  return AccountError::message(std::string(a) + std::string(b));
}

// Only a compression fault carries its cause into the text. Every other fault, a frame too large
// to seal included, becomes the kind's encryption sentence.
AccountError sealing_error(const FrameKind& kind, const crypto::SealedError& error) {
  if (error.fault == crypto::SealedFault::kCompressFailed) {
    return AccountError::state(std::string(kind.compress_failed) + error.cause);
  }
  return AccountError::state(std::string(kind.encrypt_failed));
}

// A cut stream gets fixed wording after the decompression sentence, while a damaged one brings the
// decoder's cause. Faults without a case of their own read as malformed.
AccountError opening_error(const FrameKind& kind, const crypto::SealedError& error) {
  switch (error.fault) {
    case crypto::SealedFault::kNotAuthentic:
      return text_error(kind.auth_failed);
    case crypto::SealedFault::kStreamDamaged:
      return text_error(kind.decompress_failed, error.cause);
    case crypto::SealedFault::kStreamCutShort:
      return text_error(kind.decompress_failed, "the zstd stream ends inside a frame");
    case crypto::SealedFault::kTooLarge:
      return text_error(kind.too_large);
    default:
      return text_error(kind.malformed);
  }
}

}  // namespace

crypto::SealedFormat frame_format(const FrameKind& kind) {
  return {crypto::SealedHeaderLayout::kVersionedSalt, kind.magic, crypto::HeaderInTag::kBeforeNonce,
          crypto::SealedPacking::kZstdBlocks};
}

// Adds 4 bytes for the length prefix and rounds up to a whole block; the mask works because 4096
// is a power of two. A compressed length of 4092 gives 4096, and 4093 gives 8192.
size_t padded_length(size_t compressed_length) {
  return (compressed_length + 4 + kFrameBlockBytes - 1) & ~(kFrameBlockBytes - 1);
}

Result<crypto::Bytes, AccountError> seal_frame(const FrameKind& kind, const crypto::Secret32& key, int32_t version,
                                               const DeriveBatchKey& derive, std::string_view body) {
  TQ_ASSIGN_OR_RETURN(std::optional<crypto::Bytes> sealed,
                      seal_frame_within(kind, key, version, derive, body, SIZE_MAX));
  // With SIZE_MAX as the limit, seal_frame_within reports an oversized body as an error and not as
  // none, so this only guards the dereference below.
  if (!sealed) return make_err(sealing_error(kind, crypto::SealedError{crypto::SealedFault::kTooLargeToSeal, {}}));
  return std::move(*sealed);
}

Result<std::optional<crypto::Bytes>, AccountError> seal_frame_within(const FrameKind& kind, const crypto::Secret32& key,
                                                                     int32_t version, const DeriveBatchKey& derive,
                                                                     std::string_view body, size_t max_sealed_bytes) {
  // Each call draws a new salt, so sealing the same body twice under one held key uses two batch
  // keys.
  const crypto::SealedHeader header = crypto::fresh_sealed_header(static_cast<uint32_t>(version));
  const crypto::Secret32 batch_key = derive(key, header.salt);
  auto sealed =
      crypto::seal_in_format(frame_format(kind), batch_key, header, {}, crypto::bytes_of(body), 0, max_sealed_bytes);
  // None means the caller's own limit was passed. Without such a limit, the same fault means the
  // body cannot be sealed at all and falls through to the error below.
  if (!sealed.ok() && sealed.error().fault == crypto::SealedFault::kTooLargeToSeal && max_sealed_bytes != SIZE_MAX)
    return std::optional<crypto::Bytes>();
  if (!sealed.ok()) return make_err(sealing_error(kind, sealed.error()));
  return std::optional<crypto::Bytes>(std::move(sealed).value());
}

FrameOfPieces::FrameOfPieces(const FrameKind& kind, size_t max_sealed_bytes, size_t compress_threads)
    : kind_(kind), writer_(frame_format(kind), kMaxBatchBodyBytes, max_sealed_bytes, compress_threads) {}

// An error and false differ: false says the frame was given up for its size, and seal then gives
// none.
Result<bool, AccountError> FrameOfPieces::add(std::string_view piece) {
  auto added = writer_.add(crypto::bytes_of(piece));
  if (!added.ok()) return make_err(sealing_error(kind_, added.error()));
  return *added;
}

Result<std::optional<crypto::Bytes>, AccountError> FrameOfPieces::seal(const crypto::Secret32& key, int32_t version,
                                                                      const DeriveBatchKey& derive) {
  // The header is made only now, after the pieces were compressed, so the key and version need not
  // be known while the body is still arriving.
  const crypto::SealedHeader header = crypto::fresh_sealed_header(static_cast<uint32_t>(version));
  const crypto::Secret32 batch_key = derive(key, header.salt);
  auto sealed = writer_.seal(batch_key, header, {});
  // Unlike seal_frame_within, this gives none whatever limit was set, because a body past
  // kMaxBatchBodyBytes is given up too.
  if (!sealed.ok() && sealed.error().fault == crypto::SealedFault::kTooLargeToSeal)
    return std::optional<crypto::Bytes>();
  if (!sealed.ok()) return make_err(sealing_error(kind_, sealed.error()));
  return std::optional<crypto::Bytes>(std::move(sealed).value());
}

// A failure shows only as empty bytes, with no error. The caller pads the plaintext, length prefix
// included; nothing is compressed here.
crypto::Bytes seal_padded(const FrameKind& kind, const crypto::Secret32& key, int32_t version,
                          const DeriveBatchKey& derive, crypto::ByteView padded) {
  const crypto::SealedHeader header = crypto::fresh_sealed_header(static_cast<uint32_t>(version));
  const crypto::Secret32 batch_key = derive(key, header.salt);
  // Only a plaintext past what one seal holds fails, and no test or fuzzer
  // makes one.
  auto sealed = crypto::seal_packed_in_format(frame_format(kind), batch_key, header, {}, padded);
  return sealed.ok() ? std::move(sealed).value() : crypto::Bytes();
}

Result<crypto::Bytes, AccountError> open_frame(const FrameKind& kind, const HeldKeys& keys,
                                               const DeriveBatchKey& derive, crypto::ByteView sealed,
                                               int32_t& header_version) {
  const crypto::SealedFormat format = frame_format(kind);
  auto header = crypto::read_sealed_header(format, sealed);
  if (!header.ok()) return make_err(text_error(kind.malformed));
  // Set before the key lookup, so a caller learns the version even when the key is not held or the
  // body does not open. With an unreadable header it keeps the value it had.
  header_version = static_cast<int32_t>(header->key_version);
  const auto held = keys.find(header_version);
  if (held == keys.end()) {
    std::string text = std::string(kind.key_not_held_before) + std::to_string(header_version) +
                       std::string(kind.key_not_held_after);
    return make_err(kind.key_not_held_is_missing ? AccountError::missing(std::move(text))
                                                 : AccountError::message(std::move(text)));
  }
  const crypto::Secret32 batch_key = derive(held->second, header->salt);
  // The cap is the one FrameOfPieces writes under, so the two must change together or a writer
  // could make frames that no reader opens.
  auto body = crypto::open_in_format(format, batch_key, sealed, {}, kMaxBatchBodyBytes);
  if (!body.ok()) return make_err(opening_error(kind, body.error()));
  return std::move(body).value();
}

}  // namespace tq::sync_frames
