/*
 * Seals and opens studio objects through the general sealed-object layer, always with the same
 * packing and header layout, and puts that layer's faults into the studio's words. seal_object
 * derives the object key itself. To open, a caller first picks the vault key with key_for_object,
 * derives the object key using object_salt, and hands it to open_object. The header readers do not
 * check the length, so that must be done before they are called.
 */
#include "studio/sealed_object.h"

#include <cstring>

namespace tq::studio {
namespace {

// Used for whole objects and for pack_body and unpack_body alike, so that a body packed by one
// route can be unpacked by the other.
constexpr crypto::SealedPacking kPacking = crypto::SealedPacking::kZstdOrStoredUnits;

uint32_t read_u32(const uint8_t* p) {
  // Each byte is widened before shifting, because a byte of 128 or more shifted by 24 as an int
  // would reach the sign bit. The bytes 0, 0, 1, 2 give 258.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string sealing_words(const crypto::SealedError& error) {
  if (error.fault == crypto::SealedFault::kCompressFailed) return "compressing: " + error.cause;
  return "encrypting failed";
}

std::string opening_words(const crypto::SealedError& error) {
  switch (error.fault) {
    case crypto::SealedFault::kMalformed:
      return "not a Studio backup object";
    case crypto::SealedFault::kNotAuthentic:
      // A failed tag cannot tell a wrong key from changed bytes, so the message names both.
      return "an object did not open: wrong key, or it was changed";
    case crypto::SealedFault::kBodyTooShort:
      return "an object is too short";
    case crypto::SealedFault::kBodyLengthWrong:
      return "an object's length is wrong";
    case crypto::SealedFault::kTooLarge:
      return "an object is bigger than allowed";
    case crypto::SealedFault::kStreamCutShort:
      return "decompressing: the compressed data ends early";
    case crypto::SealedFault::kStreamDamaged:
      return "decompressing: " + error.cause;
    default:
      return "an object has an unknown format";
  }
}

}  // namespace

crypto::SealedFormat object_format(std::string_view magic) {
  return {crypto::SealedHeaderLayout::kVersionedSalt, magic, crypto::HeaderInTag::kWhole, kPacking};
}

void append_u32(Bytes& out, uint32_t value) {
  // The shift must be signed: it ends the loop at -8, where an unsigned one would wrap round. 258
  // is appended as 0, 0, 1, 2, the order read_u32 expects.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void append_u64(Bytes& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Result<Bytes, std::string> pack_body(ByteView plaintext) {
  // The amount of padding is drawn anew each time, so the same plaintext can give bodies of
  // different lengths.
  auto body = crypto::pack_for_sealing(kPacking, plaintext, crypto::random_spare_units());
  if (!body.ok()) return make_err(sealing_words(body.error()));
  return std::move(body).value();
}

Result<Bytes, std::string> unpack_body(ByteView body, size_t limit) {
  auto payload = crypto::unpack_sealed_body(kPacking, body, limit);
  if (!payload.ok()) return make_err(opening_words(payload.error()));
  return std::move(payload).value();
}

uint32_t object_key_version(ByteView sealed) { return read_u32(sealed.data() + 4); }

// Reads bytes 8 to 23, so the object must have at least 24.
Salt16 object_salt(ByteView sealed) {
  Salt16 salt;
  std::memcpy(salt.data(), sealed.data() + 8, salt.size());
  return salt;
}

// The version is read before anything is authenticated, and serves only to choose a key; the
// header is under the tag, so a changed version makes opening fail later. The result points into
// `keys`, which must outlive it.
Result<const account::VaultKey*, std::string> key_for_object(std::span<const account::VaultKey> keys,
                                                             ByteView sealed) {
  const uint32_t version = object_key_version(sealed);
  for (const auto& key : keys) {
    if (static_cast<uint32_t>(key.version) == version) return &key;
  }
  return make_err("this backup was made with a key this computer does not have (version " +
                  std::to_string(version) + ")");
}

Result<Bytes, std::string> seal_object(std::string_view magic, const account::VaultKey& key, ObjectKeyDeriver derive,
                                       std::string_view account_id, std::string_view context, ByteView extra_data,
                                       ByteView plaintext) {
  const crypto::SealedHeader header = crypto::fresh_sealed_header(static_cast<uint32_t>(key.version));
  // The key depends on the salt, so the header is drawn first and the same header is then sealed,
  // letting a reader derive the key again.
  const crypto::Secret32 object_key = derive(key.key, header.salt, account_id, context);
  auto sealed = crypto::seal_in_format(object_format(magic), object_key, header, extra_data, plaintext,
                                       crypto::random_spare_units());
  if (!sealed.ok()) return make_err(sealing_words(sealed.error()));
  return std::move(sealed).value();
}

Result<Bytes, std::string> open_object(std::string_view magic, const crypto::Secret32& object_key, ByteView sealed,
                                       ByteView extra_data, size_t limit) {
  // `extra_data` must be the very bytes used in sealing; a difference shows up as the same fault
  // as a wrong key.
  auto body = crypto::open_in_format(object_format(magic), object_key, sealed, extra_data, limit);
  if (!body.ok()) return make_err(opening_words(body.error()));
  return std::move(body).value();
}

}  // namespace tq::studio
