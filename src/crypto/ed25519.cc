#include "crypto/ed25519.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace tq::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// RFC 8032 section 5.1.3 refuses a y of p or more and an x of zero with
// its sign bit set; OpenSSL's decoder takes both, so they are checked here
// and every point has one encoding only.
bool is_canonical_point_encoding(ByteView key) {
  const bool sign = (key[31] & 0x80) != 0;
  const uint8_t top = key[31] & 0x7f;
  // y >= p = 2^255 - 19: top byte 0x7f, bytes 1..30 all 0xff, low byte >= 0xed.
  bool all_ff = top == 0x7f;
  for (size_t i = 1; all_ff && i < 31; ++i) all_ff = key[i] == 0xff;
  if (all_ff && key[0] >= 0xed) return false;
  if (!sign) return true;
  // x = 0 only for y = 1 and y = p - 1.
  bool y_is_one = key[0] == 0x01 && top == 0;
  for (size_t i = 1; y_is_one && i < 31; ++i) y_is_one = key[i] == 0;
  const bool y_is_p_minus_one = all_ff && key[0] == 0xec;
  return !(y_is_one || y_is_p_minus_one);
}

}  // namespace

Ed25519SigningKey::Ed25519SigningKey(const Secret32& seed) : seed_(seed) {
  crypto_sign_ed25519_seed_keypair(public_key_.data(), expanded_.data(), seed_.data());
}

Signature64 Ed25519SigningKey::sign(ByteView message) const {
  Signature64 out{};
  crypto_sign_ed25519_detached(out.data(), nullptr, message.data(), message.size(), expanded_.data());
  return out;
}

bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  if (!is_canonical_point_encoding(public_key)) return false;
  // OpenSSL's verifier checks S < L, decodes the key (refusing encodings
  // that are not points) and compares the recomputed R byte for byte.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace tq::crypto
