// ChaCha20-Poly1305 in its IETF form (RFC 8439: 32-byte key, 12-byte nonce,
// 16-byte tag after the ciphertext), whole or encrypted where the text lies.
// Pure; touches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/bytes.h"
#include "crypto/secret.h"

namespace tq::crypto {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadNonceBytes = 12;
inline constexpr size_t kAeadTagBytes = 16;
// The 32-bit block counter bounds one seal: 2^32 - 1 blocks of 64 bytes.
inline constexpr uint64_t kAeadMaxPlaintextBytes = 64 * ((uint64_t{1} << 32) - 1);

using AeadNonce = std::array<uint8_t, kAeadNonceBytes>;
using AeadTag = std::array<uint8_t, kAeadTagBytes>;

// The ciphertext followed by the tag (plaintext length + 16 bytes).
Bytes aead_seal(const Secret32& key, const AeadNonce& nonce, ByteView associated_data, ByteView plaintext);

// Encrypts text where it lies (at most kAeadMaxPlaintextBytes) and gives the
// tag, so a caller that laid out its output already needs no second copy.
AeadTag aead_seal_in_place(const Secret32& key, const AeadNonce& nonce, ByteView associated_data,
                           std::span<uint8_t> text);

// The plaintext, or none when the tag does not check (wrong key, nonce or
// associated data, altered bytes) or the input is shorter than a tag.
std::optional<SecretBytes> aead_open(const Secret32& key, const AeadNonce& nonce, ByteView associated_data,
                                     ByteView sealed);

}  // namespace tq::crypto
