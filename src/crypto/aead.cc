/*
 * Whole-message ChaCha20-Poly1305 through libsodium: one seal returns a new buffer, the other
 * overwrites the caller's text, and opening gives plaintext back only once the tag has checked.
 * Nothing is kept between calls, so the caller must never use one nonce twice under the same key.
 */
#include "crypto/aead.h"

#include <sodium.h>

namespace tq::crypto {

// Ties the header's limit, which AeadSealStream also checks against, to libsodium's own.
static_assert(kAeadMaxPlaintextBytes == crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);

Bytes aead_seal(const Secret32& key, const AeadNonce& nonce, ByteView associated_data, ByteView plaintext) {
  Bytes out(plaintext.size() + kAeadTagBytes);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(),
                                            associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                            key.data());
  out.resize(static_cast<size_t>(out_len));
  return out;
}

AeadTag aead_seal_in_place(const Secret32& key, const AeadNonce& nonce, ByteView associated_data,
                           std::span<uint8_t> text) {
  AeadTag tag{};
  // Input and output are the same pointer, an overlap libsodium allows; the tag goes to its own
  // array.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(text.data(), tag.data(), nullptr, text.data(), text.size(),
                                                     associated_data.data(), associated_data.size(), nullptr,
                                                     nonce.data(), key.data());
  return tag;
}

std::optional<SecretBytes> aead_open(const Secret32& key, const AeadNonce& nonce, ByteView associated_data,
                                     ByteView sealed) {
  // Keeps the subtraction below from wrapping; exactly 16 bytes is a valid sealed empty text.
  if (sealed.size() < kAeadTagBytes) return std::nullopt;
  SecretBytes out(sealed.size() - kAeadTagBytes);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed.size(),
                                                associated_data.data(), associated_data.size(), nonce.data(),
                                                key.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tq::crypto
