/*
 * Wraps libsodium's Curve25519 multiplications in fixed-size key types, and turns a refused
 * agreement or a wrong length into nullopt.
 */
#include "crypto/x25519.h"

#include <sodium.h>

#include <algorithm>

namespace tq::crypto {

PublicKey32 x25519_public(const Secret32& secret) {
  PublicKey32 out{};
  crypto_scalarmult_curve25519_base(out.data(), secret.data());
  return out;
}

std::optional<Secret32> x25519_agree(const Secret32& secret, const PublicKey32& peer_public) {
  // Secret32 wipes itself when destroyed, so the refused path leaves nothing in this buffer.
  Secret32 shared;
  // libsodium refuses an all-zero result itself (non-zero return).
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
  return shared;
}

std::optional<PublicKey32> public_key_from(ByteView bytes) {
  if (bytes.size() != 32) return std::nullopt;
  PublicKey32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace tq::crypto
