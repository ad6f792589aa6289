// The six pairing words two computers show while one approves the other:
// the first 66 bits of the SHA-256 of the pairing label, the vault
// fingerprint and the new device's signing and agreement public keys, as
// BIP-39 English words. The new computer takes the fingerprint the service
// reports and its own keys; the approver takes its newest vault key's
// fingerprint and the keys the device list gives for the new device. Equal
// words on both screens mean the same vault and the same device. Pure.
#pragma once

#include <array>
#include <string>

#include "account/crypto_error.h"
#include "account/key_derivation.h"
#include "base/result.h"

namespace tq::account {

inline constexpr size_t kPairingInputBytes = 90;
using PairingWords = std::array<std::string, 6>;

// Label, fingerprint, signing public key, agreement public key.
std::array<uint8_t, kPairingInputBytes> pairing_input(const Fingerprint16& fingerprint, const PublicKey32& sign_public,
                                                      const PublicKey32& agree_public);

// A fingerprint of sixteen zero bytes stands for one nobody sent; words made
// from it would match no approver's, so it is refused (kind kMalformed).
Result<PairingWords, CryptoError> pairing_words(const Fingerprint16& fingerprint, const PublicKey32& sign_public,
                                                const PublicKey32& agree_public);

}  // namespace tq::account
