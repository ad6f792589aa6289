#include "sync_frames/batch_frame.h"

#include <cstring>

#include "base/random.h"
#include "crypto/aead.h"
#include "sync_frames/batch_compression.h"

namespace tq::sync_frames {

using account::AccountError;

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

void put_u32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

AccountError text_error(std::string_view a, std::string_view b = {}) {
  return AccountError::message(std::string(a) + std::string(b));
}

}  // namespace

size_t padded_length(size_t compressed_length) {
  return (compressed_length + 4 + kFrameBlockBytes - 1) & ~(kFrameBlockBytes - 1);
}

Result<crypto::Bytes, AccountError> seal_frame(const FrameKind& kind, const crypto::Secret32& key, int32_t version,
                                               const DeriveBatchKey& derive, std::string_view body) {
  auto compressed = compress_batch_body(body);
  if (!compressed.ok()) return make_err(AccountError::state(std::string(kind.compress_failed) + compressed.error()));
  const crypto::Bytes& frame = compressed.value();
  if (frame.size() > UINT32_MAX - 4) {
    return make_err(AccountError::state(std::string(kind.compress_failed) + "the body is too large"));
  }
  crypto::Bytes padded(padded_length(frame.size()), 0);
  put_u32(padded.data(), static_cast<uint32_t>(frame.size()));
  std::memcpy(padded.data() + 4, frame.data(), frame.size());

  crypto::Bytes sealed = seal_padded(kind, key, version, derive, padded);
  // The cipher shortens its output only when it refuses.
  if (sealed.size() != kFrameMinBytes + padded.size()) return make_err(AccountError::state(std::string(kind.encrypt_failed)));
  return sealed;
}

crypto::Bytes seal_padded(const FrameKind& kind, const crypto::Secret32& key, int32_t version,
                          const DeriveBatchKey& derive, crypto::ByteView padded) {
  uint8_t header[kFrameHeaderBytes];
  std::memcpy(header, kind.magic.data(), 4);
  put_u32(header + 4, static_cast<uint32_t>(version));
  base::fill_random(header + 8, 16);
  base::fill_random(header + 24, 12);
  Salt16 salt;
  std::memcpy(salt.data(), header + 8, 16);
  crypto::AeadNonce nonce;
  std::memcpy(nonce.data(), header + 24, 12);

  const crypto::Secret32 batch_key = derive(key, salt);
  const crypto::Bytes sealed = crypto::aead_seal(batch_key, nonce, crypto::ByteView(header, kFrameAadBytes), padded);
  crypto::Bytes out(header, header + kFrameHeaderBytes);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<std::string, AccountError> open_frame(const FrameKind& kind, const HeldKeys& keys, const DeriveBatchKey& derive,
                                             crypto::ByteView sealed, int32_t& header_version) {
  if (sealed.size() < kFrameMinBytes || std::memcmp(sealed.data(), kind.magic.data(), 4) != 0) {
    return make_err(text_error(kind.malformed));
  }
  header_version = static_cast<int32_t>(get_u32(sealed.data() + 4));
  const auto held = keys.find(header_version);
  if (held == keys.end()) {
    std::string text = std::string(kind.key_not_held_before) + std::to_string(header_version) +
                       std::string(kind.key_not_held_after);
    return make_err(kind.key_not_held_is_missing ? AccountError::missing(std::move(text))
                                                 : AccountError::message(std::move(text)));
  }
  Salt16 salt;
  std::memcpy(salt.data(), sealed.data() + 8, 16);
  crypto::AeadNonce nonce;
  std::memcpy(nonce.data(), sealed.data() + 24, 12);
  const crypto::Secret32 batch_key = derive(held->second, salt);
  const auto plain =
      crypto::aead_open(batch_key, nonce, sealed.first(kFrameAadBytes), sealed.subspan(kFrameHeaderBytes));
  if (!plain) return make_err(text_error(kind.auth_failed));

  const crypto::SecretBytes& padded = *plain;
  if (padded.size() < 4) return make_err(text_error(kind.malformed));
  const uint64_t length = get_u32(padded.data());
  if (length + 4 > padded.size()) return make_err(text_error(kind.malformed));

  std::string body;
  auto expanded = decompress_batch_bounded(padded.view().subspan(4, length), body, kMaxBatchBodyBytes + 1);
  if (!expanded.ok()) return make_err(text_error(kind.decompress_failed, expanded.error()));
  if (body.size() > kMaxBatchBodyBytes) return make_err(text_error(kind.too_large));
  return body;
}

}  // namespace tq::sync_frames
