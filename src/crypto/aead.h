// ChaCha20-Poly1305 in its IETF form (RFC 8439: 32-byte key, 12-byte nonce,
// 16-byte tag after the ciphertext). Pure; touches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/bytes.h"
#include "crypto/secret.h"

namespace tq::crypto {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadNonceBytes = 12;
inline constexpr size_t kAeadTagBytes = 16;

using AeadNonce = std::array<uint8_t, kAeadNonceBytes>;

// The ciphertext followed by the tag (plaintext length + 16 bytes).
Bytes aead_seal(const Secret32& key, const AeadNonce& nonce, ByteView associated_data, ByteView plaintext);

// The plaintext, or none when the tag does not check (wrong key, nonce or
// associated data, altered bytes) or the input is shorter than a tag.
std::optional<SecretBytes> aead_open(const Secret32& key, const AeadNonce& nonce, ByteView associated_data,
                                     ByteView sealed);

}  // namespace tq::crypto
