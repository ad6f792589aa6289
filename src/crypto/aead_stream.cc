/*
 * Rebuilds the AEAD from a ChaCha20 keystream and a running Poly1305 state. The constructor keys
 * the authenticator and feeds it the associated data, each encrypt call encrypts a piece and
 * authenticates the result, and finish adds the lengths and takes the tag. The running byte count
 * links them: it picks the next block counter and ends up in the tag.
 */
#include "crypto/aead_stream.h"

#include <sodium.h>

#include <array>

namespace tq::crypto {

namespace {

constexpr uint64_t kChachaBlockBytes = 64;
constexpr uint8_t kZeros[16] = {};

// Zero bytes up to the next multiple of 16: a length of 20 adds 12, a length of 32 adds none.
void pad_to_16(crypto_onetimeauth_poly1305_state* mac, uint64_t length) {
  crypto_onetimeauth_poly1305_update(mac, kZeros, (16 - length % 16) % 16);
}

}  // namespace

struct AeadSealStream::Mac {
  crypto_onetimeauth_poly1305_state state;
  ~Mac() { sodium_memzero(&state, sizeof state); }
};

AeadSealStream::AeadSealStream(const Secret32& key, const AeadNonce& nonce, ByteView associated_data)
    : key_(key), nonce_(nonce), mac_(std::make_unique<Mac>()), associated_bytes_(associated_data.size()) {
  // The Poly1305 key is the first 32 bytes of keystream block 0; the text is
  // encrypted from block 1 on.
  std::array<uint8_t, kChachaBlockBytes> block0{};
  crypto_stream_chacha20_ietf(block0.data(), block0.size(), nonce_.data(), key_.data());
  crypto_onetimeauth_poly1305_init(&mac_->state, block0.data());
  sodium_memzero(block0.data(), block0.size());
  crypto_onetimeauth_poly1305_update(&mac_->state, associated_data.data(), associated_data.size());
  pad_to_16(&mac_->state, associated_bytes_);
}

// Defined here because unique_ptr needs the complete Mac to destroy it.
AeadSealStream::~AeadSealStream() = default;

bool AeadSealStream::encrypt(std::span<uint8_t> piece) {
  if (piece.empty()) return true;
  // The counter addresses whole blocks, so a piece cannot start in the middle of one.
  if (text_bytes_ % kChachaBlockBytes != 0) return false;
  // Subtracting from the limit avoids the overflow that adding the two sizes could cause.
  if (piece.size() > kAeadMaxPlaintextBytes - text_bytes_) return false;
  // After 128 bytes of text the next block is 1 + 2 = 3.
  const uint64_t counter = 1 + text_bytes_ / kChachaBlockBytes;
  crypto_stream_chacha20_ietf_xor_ic(piece.data(), piece.data(), piece.size(), nonce_.data(),
                                     static_cast<uint32_t>(counter), key_.data());
  // The tag covers ciphertext, so this must follow the encryption.
  crypto_onetimeauth_poly1305_update(&mac_->state, piece.data(), piece.size());
  text_bytes_ += piece.size();
  return true;
}

AeadTag AeadSealStream::finish() {
  pad_to_16(&mac_->state, text_bytes_);
  uint8_t lengths[16] = {};
  // Both lengths go in as 64-bit little-endian numbers, associated data first.
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(associated_bytes_ >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(text_bytes_ >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&mac_->state, lengths, sizeof lengths);
  AeadTag tag{};
  crypto_onetimeauth_poly1305_final(&mac_->state, tag.data());
  return tag;
}

}  // namespace tq::crypto
