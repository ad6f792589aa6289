// X25519 (RFC 7748): public keys of agreement secrets and Diffie-Hellman
// agreement. Pure; touches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/bytes.h"
#include "crypto/secret.h"

namespace tq::crypto {

using PublicKey32 = std::array<uint8_t, 32>;

// Any 32 bytes are a usable secret (the scalar is clamped inside).
PublicKey32 x25519_public(const Secret32& secret);

// The shared secret of a secret and a peer's public key, or none when the
// result is all zeros (a peer key of small order, which would make every
// "shared" secret the same known value).
std::optional<Secret32> x25519_agree(const Secret32& secret, const PublicKey32& peer_public);

// Copies 32 bytes into a public key; none for any other length.
std::optional<PublicKey32> public_key_from(ByteView bytes);

}  // namespace tq::crypto
