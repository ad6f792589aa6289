// Ed25519 (RFC 8032): deterministic signing from a 32-byte seed, and the one
// verifier of every signature the system checks (roster and organisation log
// entries, share keys, chain and rotation proofs, sync and shared log
// entries). Pure; touches nothing.
//
// The verifier's rules, decided once for the whole system:
//  - a public key of any length but 32 bytes, or a signature of any length but
//    64 bytes, is not valid (the message is not read);
//  - a public key that does not decode to a curve point is not valid;
//  - S must be below the group order L (a non-reduced S, such as S + L, is
//    refused, so a signature cannot be altered into a second valid one);
//  - the check is the cofactorless equation [S]B = R + [k]A, comparing the
//    recomputed R with the signature's R byte for byte (so a non-canonical R
//    never matches);
//  - a key whose encoding is not canonical (y of p or more, or x = 0 with
//    its sign bit set) is refused, so each key has one text;
//  - keys of small order are not refused separately (tests pin both).
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bytes.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace tq::crypto {

using Signature64 = std::array<uint8_t, 64>;

// A signing key expanded from its seed. The expanded secret is wiped when
// the key is dropped.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(const Secret32& seed);
  Ed25519SigningKey(const Ed25519SigningKey&) = default;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = default;

  const PublicKey32& public_key() const { return public_key_; }
  const Secret32& seed() const { return seed_; }
  Signature64 sign(ByteView message) const;

 private:
  Secret32 seed_;
  SecretArray<64> expanded_;
  PublicKey32 public_key_{};
};

// True only when signature is a valid Ed25519 signature of message by
// public_key under the rules above. Never fails otherwise.
bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature);

}  // namespace tq::crypto
