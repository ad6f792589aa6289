// HPKE (RFC 9180) single-shot encryption for the one suite the system uses:
// DHKEM(X25519, HKDF-SHA256) (KEM 0x0020), HKDF-SHA256 (KDF 0x0001) and
// ChaCha20-Poly1305 (AEAD 0x0003), in base mode and in auth mode (the
// recipient learns which sender key sealed the message). Built from the
// primitives of this module because the system's OpenSSL has no HPKE.
// Single-shot means one message per context: sequence number 0, so the nonce
// is the key schedule's base nonce. Pure apart from the random ephemeral key;
// touches nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace tq::crypto {

enum class HpkeError {
  // A DH agreement gave all zeros: the recipient's (or, opening, the
  // sender's) public key is of small order.
  kBadPublicKey,
  // Opening: the encapsulated key is of small order.
  kBadEncapsulatedKey,
  // The ciphertext did not authenticate under the derived key.
  kOpenFailed,
};

struct HpkeSealed {
  PublicKey32 encapsulated_key{};  // the ephemeral public key (enc)
  Bytes ciphertext;                // plaintext length + 16-byte tag
};

// The ephemeral secret comes from the operating system's random source
// unless one is given (the RFC's published vectors fix it; nothing else
// should).
Result<HpkeSealed, HpkeError> hpke_seal_base(const PublicKey32& recipient, ByteView info, ByteView associated_data,
                                             ByteView plaintext, const Secret32* ephemeral_secret = nullptr);
Result<SecretBytes, HpkeError> hpke_open_base(const PublicKey32& encapsulated_key, const Secret32& recipient_secret,
                                              ByteView info, ByteView associated_data, ByteView ciphertext);

Result<HpkeSealed, HpkeError> hpke_seal_auth(const PublicKey32& recipient, const Secret32& sender_secret,
                                             ByteView info, ByteView associated_data, ByteView plaintext,
                                             const Secret32* ephemeral_secret = nullptr);
Result<SecretBytes, HpkeError> hpke_open_auth(const PublicKey32& encapsulated_key, const Secret32& recipient_secret,
                                              const PublicKey32& sender_public, ByteView info,
                                              ByteView associated_data, ByteView ciphertext);

// The key schedule's output for one context, exposed for the published
// vectors' intermediate values.
struct HpkeContextKeys {
  Secret32 shared_secret;
  Secret32 key;
  std::array<uint8_t, 12> base_nonce{};
};
Result<HpkeContextKeys, HpkeError> hpke_sender_keys_for_test(const PublicKey32& recipient,
                                                             const Secret32* sender_secret, ByteView info,
                                                             const Secret32& ephemeral_secret);

}  // namespace tq::crypto
