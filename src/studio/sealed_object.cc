#include "studio/sealed_object.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "crypto/aead.h"

namespace tq::studio {
namespace {

constexpr size_t kFrameBytes = 5;
constexpr size_t kSmallUnit = 4096;
constexpr size_t kLargeUnit = 65536;
constexpr size_t kLargeUnitFrom = 65532;
constexpr size_t kDecodeChunk = 65536;

uint32_t read_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Result<Bytes, std::string> decompress_capped(ByteView frame, size_t limit) {
  if (frame.empty()) return make_err(std::string("decompressing: the compressed data ends early"));
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return make_err(std::string("decompressing: out of memory"));
  Bytes out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t last = 0;
  bool too_big = false;
  std::string failure;
  while (in.pos < in.size || last != 0) {
    // Never more than limit + 1 bytes of output, whatever the frame claims.
    const size_t room = std::min(kDecodeChunk, limit + 1 - out.size());
    const size_t before = out.size();
    out.resize(before + room);
    ZSTD_outBuffer chunk{out.data() + before, room, 0};
    const size_t in_before = in.pos;
    last = ZSTD_decompressStream(context, &chunk, &in);
    out.resize(before + chunk.pos);
    if (ZSTD_isError(last)) {
      failure = ZSTD_getErrorName(last);
      break;
    }
    if (out.size() > limit) {
      too_big = true;
      break;
    }
    if (chunk.pos == 0 && in.pos == in_before) {
      failure = "the compressed data ends early";
      break;
    }
  }
  ZSTD_freeDCtx(context);
  if (!failure.empty()) return make_err("decompressing: " + failure);
  if (too_big) return make_err(std::string("an object is bigger than allowed"));
  return out;
}

}  // namespace

void append_u32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void append_u64(Bytes& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Result<Bytes, std::string> pack_body(ByteView plaintext) {
  Bytes compressed(ZSTD_compressBound(plaintext.size()));
  const size_t written = ZSTD_compress(compressed.data(), compressed.size(), plaintext.data(), plaintext.size(), 3);
  if (ZSTD_isError(written)) return make_err("compressing: " + std::string(ZSTD_getErrorName(written)));
  const bool use_frame = written < plaintext.size();
  const ByteView payload = use_frame ? ByteView(compressed.data(), written) : plaintext;

  Bytes body;
  body.reserve(payload.size() + kLargeUnit + kFrameBytes);
  body.push_back(use_frame ? 1 : 0);
  append_u32(body, static_cast<uint32_t>(payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());

  const size_t unit = payload.size() < kLargeUnitFrom ? kSmallUnit : kLargeUnit;
  uint8_t extra = 0;
  base::fill_random(&extra, 1);
  const size_t units = (body.size() + unit - 1) / unit + extra % 3;
  body.resize(units * unit, 0);
  return body;
}

Result<Bytes, std::string> unpack_body(ByteView body, size_t limit) {
  if (body.size() < kFrameBytes) return make_err(std::string("an object is too short"));
  const uint64_t length = read_u32(body.data() + 1);
  if (body.size() < length + kFrameBytes) return make_err(std::string("an object's length is wrong"));
  const ByteView payload = body.subspan(kFrameBytes, length);
  switch (body[0]) {
    case 0:
      if (length > limit) return make_err(std::string("an object is bigger than allowed"));
      return Bytes(payload.begin(), payload.end());
    case 1:
      return decompress_capped(payload, limit);
    default:
      return make_err(std::string("an object has an unknown format"));
  }
}

uint32_t object_key_version(ByteView sealed) { return read_u32(sealed.data() + 4); }

Salt16 object_salt(ByteView sealed) {
  Salt16 salt;
  std::memcpy(salt.data(), sealed.data() + 8, salt.size());
  return salt;
}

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
  Salt16 salt;
  base::fill_random(salt.data(), salt.size());
  crypto::AeadNonce nonce;
  base::fill_random(nonce.data(), nonce.size());
  const crypto::Secret32 object_key = derive(key.key, salt, account_id, context);

  Bytes sealed;
  sealed.insert(sealed.end(), magic.begin(), magic.end());
  append_u32(sealed, static_cast<uint32_t>(key.version));
  sealed.insert(sealed.end(), salt.begin(), salt.end());
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());

  auto body = pack_body(plaintext);
  if (!body.ok()) return make_err(std::move(body).error());
  Bytes associated(sealed);
  associated.insert(associated.end(), extra_data.begin(), extra_data.end());
  const Bytes ciphertext = crypto::aead_seal(object_key, nonce, associated, *body);
  if (ciphertext.size() != body->size() + crypto::kAeadTagBytes) return make_err(std::string("encrypting failed"));
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  return sealed;
}

Result<Bytes, std::string> open_object(const crypto::Secret32& object_key, ByteView sealed, ByteView extra_data,
                                       size_t limit) {
  crypto::AeadNonce nonce;
  std::memcpy(nonce.data(), sealed.data() + 24, nonce.size());
  Bytes associated(sealed.begin(), sealed.begin() + kObjectHeaderBytes);
  associated.insert(associated.end(), extra_data.begin(), extra_data.end());
  const auto body = crypto::aead_open(object_key, nonce, associated, sealed.subspan(kObjectHeaderBytes));
  if (!body) return make_err(std::string("an object did not open: wrong key, or it was changed"));
  return unpack_body(body->view(), limit);
}

}  // namespace tq::studio
