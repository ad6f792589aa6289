/*
 * Seals build the whole object in one buffer: pack_with_room leaves room for the header before the
 * packed body and for the tag behind it, and seal_laid_out then writes the header, encrypts the
 * body in place and puts the tag last. SealedPiecesWriter compresses its pieces into a buffer of
 * the same shape and ends in the same step. Opening goes the other way: the header is read, the
 * tag checked, and only then is the body's framing read and its content returned under the
 * caller's cap. Both directions build associated data with sealed_associated_data, so both need
 * the same format and extra_data.
 */
#include "crypto/sealed_object.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "crypto/zstd_frame.h"

namespace tq::crypto {

namespace {

constexpr size_t kMagicBytes = 4;
constexpr size_t kPaddingBlockBytes = 4096;
constexpr size_t kFormBytes = 5;
constexpr size_t kSmallUnit = 4096;
constexpr size_t kLargeUnit = 65536;
// With its 5 framing bytes a 65,531-byte payload fills exactly 65,536 bytes, sixteen small units;
// one of 65,532 comes to 65,537 and takes two large ones.
constexpr size_t kLargeUnitFrom = 65532;
constexpr uint8_t kStoredForm = 0;
constexpr uint8_t kZstdForm = 1;

void put_u32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t* at) {
  // Each byte is widened to unsigned before its shift; as a promoted int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// The unit must not be zero. With a unit of 4,096, 0 stays 0, 4,096 stays 4,096 and 4,097 becomes
// 8,192.
size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

Err<SealedError> fault(SealedFault kind, std::string cause = {}) { return make_err(SealedError{kind, std::move(cause)}); }

// For the 36-byte versioned header this gives 0, 24 or 36. The nonce-only layout has nothing
// before its nonce, so kBeforeNonce covers 0 bytes there.
size_t covered_header_bytes(const SealedFormat& format) {
  switch (format.header_in_tag) {
    case HeaderInTag::kNone:
      return 0;
    case HeaderInTag::kBeforeNonce:
      return sealed_header_bytes(format) - kAeadNonceBytes;
    case HeaderInTag::kWhole:
      return sealed_header_bytes(format);
  }
  return 0;
}

void write_header(const SealedFormat& format, const SealedHeader& header, uint8_t* at) {
  if (format.layout == SealedHeaderLayout::kVersionedSalt) {
    std::memcpy(at, format.magic.data(), kMagicBytes);
    put_u32(at + kMagicBytes, header.key_version);
    std::memcpy(at + 2 * kMagicBytes, header.salt.data(), header.salt.size());
    at += 2 * kMagicBytes + header.salt.size();
  }
  std::memcpy(at, header.nonce.data(), header.nonce.size());
}

// Room past the largest frame a capped compression may keep: more than any
// one zstd block can need, so a frame that fits comes out byte for byte as
// an uncapped compression makes it.
constexpr size_t kCapSlackBytes = size_t{1} << 20;

// The longest zstd-blocks frame whose padded body, with `front` and `back`
// bytes around it, still fits in max_bytes.
size_t longest_fitting_frame(size_t max_bytes, size_t front, size_t back) {
  // The 4 taken off is the length field, which shares the padded blocks with the frame. With
  // max_bytes 10,000, front 36 and back 16, 9,948 bytes remain, which hold two blocks, so the
  // frame may have 8,188 bytes. When not even one block fits the result is 0, and every frame is
  // then refused.
  return max_bytes < front + back + kPaddingBlockBytes
             ? 0
             : (max_bytes - front - back) / kPaddingBlockBytes * kPaddingBlockBytes - 4;
}

// The packed plaintext with `front` bytes of room before it and `back`
// after it, so a seal lays its whole output in this one buffer. Every byte
// of padding is zero. A buffer that would pass max_bytes is
// kTooLargeToSeal; the zstd-blocks packing stops compressing soon after
// the frame passes what fits, rather than compressing the whole plaintext.
Result<Bytes, SealedError> pack_with_room(SealedPacking packing, ByteView plaintext, uint8_t spare_units, size_t front,
                                          size_t back, size_t max_bytes = SIZE_MAX) {
  switch (packing) {
    case SealedPacking::kAsIs: {
      Bytes out(front + plaintext.size() + back, 0);
      std::copy(plaintext.begin(), plaintext.end(), out.begin() + static_cast<std::ptrdiff_t>(front));
      return out;
    }
    case SealedPacking::kZstd: {
      Bytes out(front + zstd_frame_bound(plaintext.size()) + back, 0);
      auto written = zstd_compress_into(plaintext, std::span(out).subspan(front, out.size() - front - back));
      if (!written.ok()) return fault(SealedFault::kCompressFailed, std::move(written).error());
      // Cutting to the frame first makes the next resize write fresh zeros for the tag's room
      // straight after it.
      out.resize(front + *written);
      out.resize(out.size() + back, 0);
      return out;
    }
    case SealedPacking::kZstdBlocks: {
      const size_t bound = zstd_frame_bound(plaintext.size());
      const size_t room = longest_fitting_frame(max_bytes, front, back);
      // The cap applies only where it saves more than the slack. A room of 8,188 against a bound
      // of 2,000,000 is capped, giving a capacity of 1,056,764; a bound of 1,000,000 is not, and
      // the full bound is used.
      const bool capped = room < bound && bound - room > kCapSlackBytes;
      const size_t capacity = capped ? room + kCapSlackBytes : bound;
      Bytes out;
      // Reserving the largest padded size up front keeps the later resizes from moving the buffer.
      out.reserve(front + round_up(4 + capacity, kPaddingBlockBytes) + back);
      out.resize(front + 4 + capacity, 0);
      auto written = zstd_compress_into(plaintext, std::span(out).subspan(front + 4));
      // Under a cap, a failed compression is taken to mean that the frame outgrew its capacity, so
      // it is reported as a size limit and zstd's cause is dropped.
      if (!written.ok() && capped) return fault(SealedFault::kTooLargeToSeal);
      if (!written.ok()) return fault(SealedFault::kCompressFailed, std::move(written).error());
      // The slack lets a frame finish although it is longer than what fits, so success alone does
      // not mean it is within the limit.
      if (*written > room) return fault(SealedFault::kTooLargeToSeal);
      if (*written > UINT32_MAX - 4) return fault(SealedFault::kCompressFailed, "the body is too large");
      put_u32(out.data() + front, static_cast<uint32_t>(*written));
      // Shrinking to the frame before growing again matters: a single resize would keep whatever
      // the compressor left behind the frame, and the padding would not be zero.
      out.resize(front + 4 + *written);
      out.resize(front + round_up(4 + *written, kPaddingBlockBytes) + back, 0);
      return out;
    }
    case SealedPacking::kZstdOrStoredUnits: {
      // The same space takes either the frame or the plain copy that replaces it, so it must hold
      // the longer of the two.
      const size_t bound = std::max(zstd_frame_bound(plaintext.size()), plaintext.size());
      Bytes out;
      out.reserve(front + round_up(kFormBytes + bound, kSmallUnit) + 3 * kLargeUnit + back);
      out.resize(front + kFormBytes + bound, 0);
      uint8_t* payload = out.data() + front + kFormBytes;
      auto written = zstd_compress_into(plaintext, std::span(payload, bound));
      if (!written.ok()) return fault(SealedFault::kCompressFailed, std::move(written).error());
      const bool use_frame = *written < plaintext.size();
      const size_t length = use_frame ? *written : plaintext.size();
      if (!use_frame) std::copy(plaintext.begin(), plaintext.end(), payload);
      out[front] = use_frame ? kZstdForm : kStoredForm;
      put_u32(out.data() + front + 1, static_cast<uint32_t>(length));
      const size_t unit = length < kLargeUnitFrom ? kSmallUnit : kLargeUnit;
      // A 100-byte payload with spare_units 4 needs one small unit for its 105 bytes and gets 4 %
      // 3 = 1 more, so the body is 8,192 bytes.
      const size_t units = round_up(kFormBytes + length, unit) / unit + spare_units % 3;
      out.resize(front + kFormBytes + length);
      out.resize(front + units * unit + back, 0);
      return out;
    }
  }
  return fault(SealedFault::kCompressFailed, "unknown packing");
}

Result<Bytes, SealedError> read_frame(ByteView frame, size_t cap) {
  auto out = zstd_read_capped(frame, cap);
  if (out.ok()) return std::move(out).value();
  ZstdReadError& error = out.error();
  switch (error.fault) {
    case ZstdReadFault::kDamaged:
      return fault(SealedFault::kStreamDamaged, std::move(error.cause));
    case ZstdReadFault::kCutShort:
      return fault(SealedFault::kStreamCutShort);
    case ZstdReadFault::kTooLarge:
      return fault(SealedFault::kTooLarge);
  }
  return fault(SealedFault::kStreamDamaged);
}

// Lays the header into the front room of a packed buffer and encrypts the
// body between it and the tag's room where it lies.
Result<Bytes, SealedError> seal_laid_out(const SealedFormat& format, const Secret32& key, const SealedHeader& header,
                                         ByteView extra_data, Bytes laid_out) {
  const size_t header_bytes = sealed_header_bytes(format);
  // The buffer must already include the header's and the tag's room, or this subtraction wraps.
  const size_t body_bytes = laid_out.size() - header_bytes - kAeadTagBytes;
  if (body_bytes > kAeadMaxPlaintextBytes) return fault(SealedFault::kTooLargeToSeal);
  write_header(format, header, laid_out.data());
  // The header has to be in the buffer by now, because the associated data is copied out of it.
  // That copy is separate from the body, which is overwritten by its own ciphertext.
  const AeadTag tag = aead_seal_in_place(key, header.nonce, sealed_associated_data(format, laid_out, extra_data),
                                         std::span(laid_out).subspan(header_bytes, body_bytes));
  std::copy(tag.begin(), tag.end(), laid_out.end() - static_cast<std::ptrdiff_t>(kAeadTagBytes));
  return laid_out;
}

}  // namespace

size_t sealed_header_bytes(const SealedFormat& format) {
  return format.layout == SealedHeaderLayout::kVersionedSalt ? 2 * kMagicBytes + kSealedSaltBytes + kAeadNonceBytes
                                                             : kAeadNonceBytes;
}

size_t sealed_min_bytes(const SealedFormat& format) { return sealed_header_bytes(format) + kAeadTagBytes; }

Bytes write_sealed_header(const SealedFormat& format, const SealedHeader& header) {
  Bytes out(sealed_header_bytes(format));
  write_header(format, header, out.data());
  return out;
}

Bytes sealed_associated_data(const SealedFormat& format, ByteView stored, ByteView extra_data) {
  // The stored bytes must reach at least to the end of the covered part; openings get this from
  // the length check in read_sealed_header.
  const ByteView covered = stored.first(covered_header_bytes(format));
  Bytes data(covered.begin(), covered.end());
  data.insert(data.end(), extra_data.begin(), extra_data.end());
  return data;
}

SealedHeader fresh_sealed_header(uint32_t key_version) {
  SealedHeader header;
  header.key_version = key_version;
  // Both layouts get a salt, though only the versioned one stores it. The nonce must not repeat
  // under one key with ChaCha20-Poly1305, so each seal needs a new header.
  base::fill_random(header.salt.data(), header.salt.size());
  base::fill_random(header.nonce.data(), header.nonce.size());
  return header;
}

uint8_t random_spare_units() {
  uint8_t drawn = 0;
  base::fill_random(&drawn, 1);
  return drawn % 3;
}

Result<SealedHeader, SealedError> read_sealed_header(const SealedFormat& format, ByteView sealed) {
  // This one check keeps every read below in bounds, and also the slicing in
  // open_packed_in_format. The values returned are not yet authenticated; that happens when the
  // tag is checked.
  if (sealed.size() < sealed_min_bytes(format)) return fault(SealedFault::kMalformed);
  SealedHeader header;
  const uint8_t* at = sealed.data();
  if (format.layout == SealedHeaderLayout::kVersionedSalt) {
    if (std::memcmp(at, format.magic.data(), kMagicBytes) != 0) return fault(SealedFault::kMalformed);
    header.key_version = get_u32(at + kMagicBytes);
    std::memcpy(header.salt.data(), at + 2 * kMagicBytes, header.salt.size());
    at += 2 * kMagicBytes + header.salt.size();
  }
  std::memcpy(header.nonce.data(), at, header.nonce.size());
  return header;
}

Result<Bytes, SealedError> pack_for_sealing(SealedPacking packing, ByteView plaintext, uint8_t spare_units) {
  return pack_with_room(packing, plaintext, spare_units, 0, 0);
}

Result<Bytes, SealedError> unpack_sealed_body(SealedPacking packing, ByteView packed, size_t cap) {
  switch (packing) {
    case SealedPacking::kAsIs:
      if (packed.size() > cap) return fault(SealedFault::kTooLarge);
      return Bytes(packed.begin(), packed.end());
    case SealedPacking::kZstd:
      return read_frame(packed, cap);
    case SealedPacking::kZstdBlocks: {
      if (packed.size() < 4) return fault(SealedFault::kBodyTooShort);
      // Held in 64 bits so that the sum below cannot wrap: a claimed length of 0xFFFFFFFF plus 4
      // would be 3 in 32 bits and pass the check.
      const uint64_t length = get_u32(packed.data());
      if (length + 4 > packed.size()) return fault(SealedFault::kBodyLengthWrong);
      return read_frame(packed.subspan(4, length), cap);
    }
    case SealedPacking::kZstdOrStoredUnits: {
      if (packed.size() < kFormBytes) return fault(SealedFault::kBodyTooShort);
      const uint64_t length = get_u32(packed.data() + 1);
      if (length + kFormBytes > packed.size()) return fault(SealedFault::kBodyLengthWrong);
      const ByteView payload = packed.subspan(kFormBytes, length);
      switch (packed[0]) {
        case kStoredForm:
          // A stored payload's length is its plaintext size, so the cap is checked before anything
          // is copied.
          if (length > cap) return fault(SealedFault::kTooLarge);
          return Bytes(payload.begin(), payload.end());
        case kZstdForm:
          return read_frame(payload, cap);
        default:
          return fault(SealedFault::kUnknownForm);
      }
    }
  }
  return fault(SealedFault::kUnknownForm);
}

Result<Bytes, SealedError> seal_in_format(const SealedFormat& format, const Secret32& key, const SealedHeader& header,
                                          ByteView extra_data, ByteView plaintext, uint8_t spare_units,
                                          size_t max_sealed_bytes) {
  auto laid_out = pack_with_room(format.packing, plaintext, spare_units, sealed_header_bytes(format), kAeadTagBytes,
                                 max_sealed_bytes);
  if (!laid_out.ok()) return make_err(std::move(laid_out).error());
  // Only the zstd-blocks packing looks at the limit while packing; for the others it is enforced
  // here, before any encryption.
  if (laid_out->size() > max_sealed_bytes) return fault(SealedFault::kTooLargeToSeal);
  return seal_laid_out(format, key, header, extra_data, std::move(laid_out).value());
}

Result<Bytes, SealedError> seal_packed_in_format(const SealedFormat& format, const Secret32& key,
                                                 const SealedHeader& header, ByteView extra_data, ByteView packed) {
  // The body goes in as it is and format.packing is not consulted, so the caller must supply one
  // that unpack_sealed_body can read for this format.
  auto laid_out = pack_with_room(SealedPacking::kAsIs, packed, 0, sealed_header_bytes(format), kAeadTagBytes);
  if (!laid_out.ok()) return make_err(std::move(laid_out).error());
  return seal_laid_out(format, key, header, extra_data, std::move(laid_out).value());
}

// The frame is limited to what still fits once padded, and starts behind room for the header and
// the 4-byte length, which seal fills in later.
SealedPiecesWriter::SealedPiecesWriter(const SealedFormat& format, size_t max_plaintext_bytes,
                                       size_t max_sealed_bytes, size_t compress_threads)
    : format_(format),
      max_plaintext_bytes_(max_plaintext_bytes),
      max_sealed_bytes_(max_sealed_bytes),
      frame_(longest_fitting_frame(max_sealed_bytes, sealed_header_bytes(format), kAeadTagBytes),
             sealed_header_bytes(format) + 4, compress_threads) {}

Result<bool, SealedError> SealedPiecesWriter::add(ByteView piece) {
  if (past_limit_) return false;
  // The count never passes the maximum, so the subtraction cannot wrap. With a maximum of 100 and
  // 60 taken, a 40-byte piece is accepted and a 41-byte one refused whole; the refusal is
  // remembered for later adds and for seal.
  if (piece.size() > max_plaintext_bytes_ - plaintext_bytes_) {
    past_limit_ = true;
    return false;
  }
  plaintext_bytes_ += piece.size();
  auto added = frame_.add(piece);
  if (!added.ok()) return fault(SealedFault::kCompressFailed, std::move(added).error());
  if (!*added) past_limit_ = true;
  return *added;
}

Result<Bytes, SealedError> SealedPiecesWriter::seal(const Secret32& key, const SealedHeader& header,
                                                    ByteView extra_data) {
  // The packing is checked here and not in add, so a writer made for another packing takes pieces
  // and fails only at this point.
  if (format_.packing != SealedPacking::kZstdBlocks) {
    return fault(SealedFault::kCompressFailed, "only the zstd-blocks packing takes pieces");
  }
  if (past_limit_) return fault(SealedFault::kTooLargeToSeal);
  auto finished = frame_.finish();
  if (!finished.ok()) return fault(SealedFault::kCompressFailed, std::move(finished).error());
  // An empty result means that the frame passed its limit while being finished.
  if (!*finished) return fault(SealedFault::kTooLargeToSeal);
  Bytes laid_out = std::move(**finished);
  const size_t front = sealed_header_bytes(format_);
  const size_t frame_bytes = laid_out.size() - front - 4;
  if (frame_bytes > UINT32_MAX - 4) return fault(SealedFault::kCompressFailed, "the body is too large");
  put_u32(laid_out.data() + front, static_cast<uint32_t>(frame_bytes));
  // A 5,000-byte frame with its length makes 5,004 bytes, padded to 8,192; a 36-byte header and
  // the tag bring the object to 8,244.
  laid_out.resize(front + round_up(4 + frame_bytes, kPaddingBlockBytes) + kAeadTagBytes, 0);
  if (laid_out.size() > max_sealed_bytes_) return fault(SealedFault::kTooLargeToSeal);
  return seal_laid_out(format_, key, header, extra_data, std::move(laid_out));
}

Result<SecretBytes, SealedError> open_packed_in_format(const SealedFormat& format, const Secret32& key,
                                                       ByteView sealed, ByteView extra_data) {
  auto header = read_sealed_header(format, sealed);
  if (!header.ok()) return make_err(std::move(header).error());
  const size_t header_bytes = sealed_header_bytes(format);
  // The ciphertext is passed with its tag still at the end. A changed byte in the covered header
  // fails here too, because the associated data is rebuilt from the stored bytes.
  auto body = aead_open(key, header->nonce, sealed_associated_data(format, sealed, extra_data),
                        sealed.subspan(header_bytes));
  if (!body) return fault(SealedFault::kNotAuthentic);
  return std::move(*body);
}

Result<Bytes, SealedError> open_in_format(const SealedFormat& format, const Secret32& key, ByteView sealed,
                                          ByteView extra_data, size_t cap) {
  auto body = open_packed_in_format(format, key, sealed, extra_data);
  if (!body.ok()) return make_err(std::move(body).error());
  return unpack_sealed_body(format.packing, body->view(), cap);
}

}  // namespace tq::crypto
