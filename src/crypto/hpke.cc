/*
 * Single-message HPKE in base and auth modes, built from X25519, HKDF-SHA256 and
 * ChaCha20-Poly1305. Sealing makes an ephemeral key pair, agrees with the recipient's key (and, in
 * auth mode, a second time with the sender's secret), and runs the results through the KEM and the
 * key schedule to an AEAD key and nonce. Opening reaches the same keys from the recipient's secret
 * and the encapsulated key. Both directions share kem_finish and key_schedule, so any change to
 * labels, order or lengths there changes the keys on both sides.
 */
#include "crypto/hpke.h"

#include <string_view>

#include "crypto/aead.h"
#include "crypto/hkdf.h"

namespace tq::crypto {

namespace {

// The mode byte opens the key schedule's context, so the two modes derive different keys even from
// equal inputs.
constexpr uint8_t kModeBase = 0x00;
constexpr uint8_t kModeAuth = 0x02;

// suite_id of the KEM ("KEM" || I2OSP(kem_id, 2)) and of the whole suite
// ("HPKE" || kem_id || kdf_id || aead_id).
constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
// The identifiers stand for X25519 with HKDF-SHA256, HKDF-SHA256, and ChaCha20-Poly1305; they must
// name the primitives this code really calls.
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite || label || ikm).
Secret32 labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  // The ikm can be a raw DH result or another secret, so the joined input lives in a wiped buffer,
  // sized in full at the start so that it never has to grow and leave a copy behind.
  SecretBytes labeled(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  uint8_t* p = labeled.data();
  for (ByteView part : {bytes_of(kVersionLabel), suite, bytes_of(label), ikm}) {
    std::copy(part.begin(), part.end(), p);
    p += part.size();
  }
  return hkdf_extract(salt, labeled.view());
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite || label || info, L).
SecretBytes labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info, size_t length) {
  // The length goes first as two big-endian bytes, 32 becoming 00 20, so asking for another length
  // gives unrelated output rather than a longer or shorter form of the same one. hkdf_expand's
  // limit of 8160 bytes fits in the two bytes.
  Bytes labeled_info = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff)};
  append(labeled_info, bytes_of(kVersionLabel));
  append(labeled_info, suite);
  append(labeled_info, bytes_of(label));
  append(labeled_info, info);
  return hkdf_expand(prk, labeled_info, length);
}

// ExtractAndExpand(dh, kem_context) of DHKEM.
Secret32 kem_shared_secret(ByteView dh, ByteView kem_context) {
  // The salt is empty here; the DH result enters only as input keying material, and the public
  // keys only through the context of the expand step.
  const Secret32 eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  return Secret32(labeled_expand(kKemSuite, eae_prk.view(), "shared_secret", kem_context, 32).view());
}

// The KEM step shared by both directions: dh is DH(e, R) [|| DH(s, R)], the
// context enc || pkR [|| pkS].
Secret32 kem_finish(ByteView dh, const PublicKey32& enc, const PublicKey32& recipient, const PublicKey32* sender) {
  // The order is fixed: encapsulated key, recipient, then sender. Both sides must build the same
  // 64 bytes, or 96 with a sender, or their shared secrets differ.
  Bytes context(enc.begin(), enc.end());
  append(context, recipient);
  if (sender != nullptr) append(context, *sender);
  return kem_shared_secret(dh, context);
}

// Turns the KEM's shared secret into the AEAD key and nonce. The context is the mode byte and two
// 32-byte hashes, 65 bytes in all, which binds the keys to the mode and to info: a receiver with a
// different info gets other keys, and the open fails.
HpkeContextKeys key_schedule(uint8_t mode, Secret32 shared_secret, ByteView info) {
  // No pre-shared key in either mode: psk and psk_id are empty.
  const Secret32 psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  const Secret32 info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes context = {mode};
  append(context, psk_id_hash.view());
  append(context, info_hash.view());
  // The shared secret is the salt here and the empty pre-shared key is the input, the reverse of
  // the usual places.
  const Secret32 secret = labeled_extract(kHpkeSuite, shared_secret.view(), "secret", {});
  HpkeContextKeys keys;
  // Key and nonce come from the same secret and context; only the label and the length keep them
  // apart.
  keys.key = Secret32(labeled_expand(kHpkeSuite, secret.view(), "key", context, 32).view());
  const SecretBytes nonce = labeled_expand(kHpkeSuite, secret.view(), "base_nonce", context, 12);
  std::copy(nonce.data(), nonce.data() + 12, keys.base_nonce.begin());
  // Moved last, since the derivation of secret above still reads it.
  keys.shared_secret = std::move(shared_secret);
  return keys;
}

// What the sender side produces: the public value to transmit and the keys that stay local.
struct Encapsulation {
  PublicKey32 enc{};
  HpkeContextKeys keys;
};

// The sender's half of the KEM. A null sender_secret means no sender authentication; the caller
// must pass a mode that agrees, as nothing here compares the two.
Result<Encapsulation, HpkeError> encapsulate(uint8_t mode, const PublicKey32& recipient, const Secret32* sender_secret,
                                             ByteView info, const Secret32* ephemeral_secret) {
  // A given ephemeral secret makes the whole result repeatable. Using it again with the same
  // recipient, sender and info would repeat both key and nonce, so real messages need the random
  // one.
  const Secret32 ephemeral = ephemeral_secret != nullptr ? *ephemeral_secret : random_secret32();
  Encapsulation out;
  out.enc = x25519_public(ephemeral);
  auto dh_e = x25519_agree(ephemeral, recipient);
  if (!dh_e) return make_err(HpkeError::kBadPublicKey);
  // One 32-byte DH result, or two side by side: the ephemeral one in bytes 0 to 31, the sender's
  // in bytes 32 to 63.
  SecretBytes dh(sender_secret != nullptr ? 64 : 32);
  std::copy(dh_e->data(), dh_e->data() + 32, dh.data());
  PublicKey32 sender_public{};
  if (sender_secret != nullptr) {
    auto dh_s = x25519_agree(*sender_secret, recipient);
    if (!dh_s) return make_err(HpkeError::kBadPublicKey);
    std::copy(dh_s->data(), dh_s->data() + 32, dh.data() + 32);
    sender_public = x25519_public(*sender_secret);
  }
  out.keys = key_schedule(mode, kem_finish(dh.view(), out.enc, recipient, sender_secret ? &sender_public : nullptr),
                          info);
  return out;
}

// The recipient's half: each agreement swaps secret and public sides with encapsulate's and so
// gives the same bytes. The error tells a refused encapsulated key from a refused sender key.
Result<HpkeContextKeys, HpkeError> decapsulate(uint8_t mode, const PublicKey32& enc, const Secret32& recipient_secret,
                                               const PublicKey32* sender_public, ByteView info) {
  auto dh_e = x25519_agree(recipient_secret, enc);
  if (!dh_e) return make_err(HpkeError::kBadEncapsulatedKey);
  SecretBytes dh(sender_public != nullptr ? 64 : 32);
  std::copy(dh_e->data(), dh_e->data() + 32, dh.data());
  if (sender_public != nullptr) {
    auto dh_s = x25519_agree(recipient_secret, *sender_public);
    if (!dh_s) return make_err(HpkeError::kBadPublicKey);
    std::copy(dh_s->data(), dh_s->data() + 32, dh.data() + 32);
  }
  // The recipient's public key is derived again from its secret, because the KEM context must hold
  // the same key the sender sealed to.
  const PublicKey32 recipient = x25519_public(recipient_secret);
  return key_schedule(mode, kem_finish(dh.view(), enc, recipient, sender_public), info);
}

Result<HpkeSealed, HpkeError> seal(uint8_t mode, const PublicKey32& recipient, const Secret32* sender_secret,
                                   ByteView info, ByteView associated_data, ByteView plaintext,
                                   const Secret32* ephemeral_secret) {
  auto encapsulated = encapsulate(mode, recipient, sender_secret, info, ephemeral_secret);
  if (!encapsulated.ok()) return make_err(encapsulated.error());
  HpkeSealed out;
  out.encapsulated_key = encapsulated->enc;
  // The base nonce is used unchanged, as HPKE does for the first message of a context; each call
  // sets up its own context and seals once, so no sequence number is kept.
  out.ciphertext = aead_seal(encapsulated->keys.key, encapsulated->keys.base_nonce, associated_data, plaintext);
  return out;
}

Result<SecretBytes, HpkeError> open(uint8_t mode, const PublicKey32& enc, const Secret32& recipient_secret,
                                    const PublicKey32* sender_public, ByteView info, ByteView associated_data,
                                    ByteView ciphertext) {
  auto keys = decapsulate(mode, enc, recipient_secret, sender_public, info);
  if (!keys.ok()) return make_err(keys.error());
  // A wrong sender key, info or recipient secret that passed the agreements shows up only here, as
  // a tag that does not check.
  auto plaintext = aead_open(keys->key, keys->base_nonce, associated_data, ciphertext);
  if (!plaintext) return make_err(HpkeError::kOpenFailed);
  return std::move(*plaintext);
}

}  // namespace

Result<HpkeSealed, HpkeError> hpke_seal_base(const PublicKey32& recipient, ByteView info, ByteView associated_data,
                                             ByteView plaintext, const Secret32* ephemeral_secret) {
  return seal(kModeBase, recipient, nullptr, info, associated_data, plaintext, ephemeral_secret);
}

Result<SecretBytes, HpkeError> hpke_open_base(const PublicKey32& encapsulated_key, const Secret32& recipient_secret,
                                              ByteView info, ByteView associated_data, ByteView ciphertext) {
  return open(kModeBase, encapsulated_key, recipient_secret, nullptr, info, associated_data, ciphertext);
}

Result<HpkeSealed, HpkeError> hpke_seal_auth(const PublicKey32& recipient, const Secret32& sender_secret,
                                             ByteView info, ByteView associated_data, ByteView plaintext,
                                             const Secret32* ephemeral_secret) {
  // The mode and the non-null sender secret go together; the base form passes null with kModeBase.
  return seal(kModeAuth, recipient, &sender_secret, info, associated_data, plaintext, ephemeral_secret);
}

Result<SecretBytes, HpkeError> hpke_open_auth(const PublicKey32& encapsulated_key, const Secret32& recipient_secret,
                                              const PublicKey32& sender_public, ByteView info,
                                              ByteView associated_data, ByteView ciphertext) {
  return open(kModeAuth, encapsulated_key, recipient_secret, &sender_public, info, associated_data, ciphertext);
}

// Runs the sender's setup with a fixed ephemeral secret and returns the derived keys without
// sealing anything; the mode follows from whether a sender secret is given.
Result<HpkeContextKeys, HpkeError> hpke_sender_keys_for_test(const PublicKey32& recipient,
                                                             const Secret32* sender_secret, ByteView info,
                                                             const Secret32& ephemeral_secret) {
  auto encapsulated =
      encapsulate(sender_secret ? kModeAuth : kModeBase, recipient, sender_secret, info, &ephemeral_secret);
  if (!encapsulated.ok()) return make_err(encapsulated.error());
  return std::move(encapsulated->keys);
}

}  // namespace tq::crypto
