// A sealed object of a zstd-packed format written as it is made: the text
// compressed and encrypted a piece at a time and each piece handed on at
// once, so sealing a large file costs bounded buffers beside its plaintext.
// The output equals what one seal of the same frame gives, so either opens
// alike. Pure apart from what the sink does with the pieces.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/sealed_object.h"
#include "crypto/secret.h"

namespace tq::crypto {

// Pieces are at most this long; a whole number of cipher blocks.
inline constexpr size_t kSealedPieceBytes = size_t{1} << 20;

// Takes one piece; false stops the seal (the sink keeps its own reason).
using SealedPieceSink = std::function<bool(ByteView piece)>;

// The header, the ciphertext in pieces and the tag, in that order, for a
// format whose packing is kZstd. Gives the sealed length, or kSinkFailed
// once the sink refuses.
Result<uint64_t, SealedError> seal_streamed_in_format(const SealedFormat& format, const Secret32& key,
                                                      const SealedHeader& header, ByteView extra_data,
                                                      ByteView plaintext, const SealedPieceSink& sink);

}  // namespace tq::crypto
