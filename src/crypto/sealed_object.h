// Sealed objects: a plaintext packed (as it is, as one zstd frame, or framed
// and padded so that the stored size shows only whole units), then sealed
// with ChaCha20-Poly1305 behind a header. Every stored format is one
// SealedFormat: its header layout and magic, how much of the header the tag
// covers, and its packing; the caller adds associated data of its own and
// caps what an opening may expand to. Openings authenticate before anything
// is unpacked. Pure apart from the random source; touches nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/aead.h"
#include "crypto/bytes.h"
#include "crypto/secret.h"
#include "crypto/zstd_frame.h"

namespace tq::crypto {

inline constexpr size_t kSealedSaltBytes = 16;
using Salt16 = std::array<uint8_t, kSealedSaltBytes>;

// What sits before the ciphertext.
enum class SealedHeaderLayout : uint8_t {
  kNonce,          // nonce (12)
  kVersionedSalt,  // magic (4) | key version (4, big-endian) | salt (16) | nonce (12)
};

// How much of the header the tag covers, ahead of the caller's data.
enum class HeaderInTag : uint8_t {
  kNone,
  kBeforeNonce,  // every byte before the nonce
  kWhole,
};

// The plaintext's form inside the ciphertext.
enum class SealedPacking : uint8_t {
  kAsIs,
  kZstd,  // one zstd frame
  // big-endian length (4) | zstd frame | zeros to a multiple of 4,096 bytes;
  // bytes after the frame are never read.
  kZstdBlocks,
  // form (1: 1 for a zstd frame, which is used only when it is shorter, else
  // 0) | big-endian payload length (4) | payload | zeros to whole units
  // (4,096 bytes below a 65,532-byte payload, 65,536 from there) and 0-2
  // spare units more.
  kZstdOrStoredUnits,
};

struct SealedFormat {
  SealedHeaderLayout layout;
  std::string_view magic;  // four bytes with kVersionedSalt
  HeaderInTag header_in_tag;
  SealedPacking packing;
};

// The header's values (the key version and salt with kVersionedSalt only).
struct SealedHeader {
  uint32_t key_version = 0;
  Salt16 salt{};
  AeadNonce nonce{};
};

enum class SealedFault : uint8_t {
  kMalformed,        // shorter than header and tag, or another magic
  kNotAuthentic,     // the tag does not check
  kBodyTooShort,     // the packed body lacks its framing
  kBodyLengthWrong,  // its length runs past its end
  kUnknownForm,
  kTooLarge,        // the plaintext would pass the cap
  kStreamDamaged,   // zstd refused; cause holds its words
  kStreamCutShort,  // the zstd stream ends inside a frame
  kCompressFailed,  // cause holds why
  kTooLargeToSeal,  // past what one seal may hold, or the caller's limit
  kSinkFailed,      // a streamed seal's sink refused a piece
};

struct SealedError {
  SealedFault fault;
  std::string cause;
};

size_t sealed_header_bytes(const SealedFormat& format);
// The shortest sealed object: header and tag.
size_t sealed_min_bytes(const SealedFormat& format);

// The header as it is stored.
Bytes write_sealed_header(const SealedFormat& format, const SealedHeader& header);
// The associated data of an object whose stored header starts `stored`: the
// covered part of the header, then extra_data.
Bytes sealed_associated_data(const SealedFormat& format, ByteView stored, ByteView extra_data);

// A header with a fresh salt and nonce from the random source.
SealedHeader fresh_sealed_header(uint32_t key_version);
// Spare padding units drawn at random, 0 to 2.
uint8_t random_spare_units();

// The header of a sealed object of this format; kMalformed when it is shorter
// than header and tag or has another magic.
Result<SealedHeader, SealedError> read_sealed_header(const SealedFormat& format, ByteView sealed);

// The plaintext packed as the format packs it, with spare_units (0 to 2;
// larger values count modulo 3) where the packing has spare units.
Result<Bytes, SealedError> pack_for_sealing(SealedPacking packing, ByteView plaintext, uint8_t spare_units = 0);
// The plaintext of a packed body, never more than cap bytes however long it
// claims to be.
Result<Bytes, SealedError> unpack_sealed_body(SealedPacking packing, ByteView packed, size_t cap);

// Header, then the packed plaintext encrypted where it was packed, with the
// header's covered part and extra_data as associated data, then the tag.
// An object that would pass max_sealed_bytes is kTooLargeToSeal, found
// without compressing much past the limit; one that fits is the same bytes
// as without the limit.
Result<Bytes, SealedError> seal_in_format(const SealedFormat& format, const Secret32& key, const SealedHeader& header,
                                          ByteView extra_data, ByteView plaintext, uint8_t spare_units = 0,
                                          size_t max_sealed_bytes = SIZE_MAX);
// The same around a body already packed (or made up by a test).
Result<Bytes, SealedError> seal_packed_in_format(const SealedFormat& format, const Secret32& key,
                                                 const SealedHeader& header, ByteView extra_data, ByteView packed);

// An object of the zstd-blocks packing whose plaintext arrives in pieces,
// in order, compressed as they come (a streamed frame: it opens as
// seal_in_format's object does, though its bytes differ). One whose seal
// would pass max_sealed_bytes, or whose plaintext passes
// max_plaintext_bytes, is told as soon as the compressed output (or the
// plaintext) passes, without the rest of the plaintext. Compression runs on
// `compress_threads` threads beside the caller's (ZstdStreamFrame).
class SealedPiecesWriter {
 public:
  SealedPiecesWriter(const SealedFormat& format, size_t max_plaintext_bytes, size_t max_sealed_bytes,
                     size_t compress_threads = 0);

  // false once past a limit; nothing more is taken then.
  Result<bool, SealedError> add(ByteView piece);
  // kTooLargeToSeal past a limit.
  Result<Bytes, SealedError> seal(const Secret32& key, const SealedHeader& header, ByteView extra_data);

 private:
  SealedFormat format_;
  size_t max_plaintext_bytes_;
  size_t max_sealed_bytes_;
  size_t plaintext_bytes_ = 0;
  bool past_limit_ = false;
  ZstdStreamFrame frame_;
};

// The authenticated packed body.
Result<SecretBytes, SealedError> open_packed_in_format(const SealedFormat& format, const Secret32& key,
                                                       ByteView sealed, ByteView extra_data);
// The plaintext: authenticated, then unpacked under cap.
Result<Bytes, SealedError> open_in_format(const SealedFormat& format, const Secret32& key, ByteView sealed,
                                          ByteView extra_data, size_t cap);

}  // namespace tq::crypto
