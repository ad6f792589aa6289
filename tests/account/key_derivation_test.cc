// Derivations, signing and the signed texts: each bound to its label in the
// documented layout, so another program of the system derives the same keys.
#include <gtest/gtest.h>

#include "account/key_derivation.h"
#include "account/labels.h"
#include "account/signed_text.h"
#include "crypto/base64url.h"
#include "crypto/hkdf.h"

namespace tq::account {
namespace {

using crypto::bytes_of;
using crypto::Bytes;

// A fixed key of 32 consecutive byte values, so seed 1 gives 1 to 32. Different seeds give
// different keys, and the same seed gives the same key again.
Secret32 sample_key(uint8_t seed) {
  Secret32 key;
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

TEST(KeyDerivation, HkdfDeriveInfoLayout) {
  const Secret32 key = sample_key(1);
  // No parts: the info is the label alone.
  EXPECT_EQ(hkdf_derive(key, nullptr, "label", {}), crypto::hkdf_sha256_32({}, key.view(), bytes_of("label")));
  // Parts 0x61 and empty: label, 00 00 00 01 61, 00 00 00 00.
  const Bytes part = {0x61};
  // Each part is preceded by its length as four big-endian bytes, so moving a byte from one part
  // to the next changes the info. An empty part still adds its four zero bytes and differs from no
  // part.
  const Bytes info = {'l', 'a', 'b', 'e', 'l', 0, 0, 0, 1, 0x61, 0, 0, 0, 0};
  EXPECT_EQ(hkdf_derive(key, nullptr, "label", {part, {}}), crypto::hkdf_sha256_32({}, key.view(), info));
  // One byte is 9 and the other fifteen are zero. HMAC pads a short key with zeros, so a salt of
  // zeros alone would derive the same key as no salt and the last check would fail.
  const std::array<uint8_t, 16> salt{9};
  EXPECT_EQ(hkdf_derive(key, &salt, "label", {}), crypto::hkdf_sha256_32(salt, key.view(), bytes_of("label")));
  EXPECT_FALSE(hkdf_derive(key, &salt, "label", {}) == hkdf_derive(key, nullptr, "label", {}));
}

TEST(KeyDerivation, BatchKeysBindTheirContext) {
  const Secret32 key = sample_key(2);
  const std::array<uint8_t, 16> salt{7, 7};
  EXPECT_EQ(derive_batch_key(key, {}, salt), crypto::hkdf_sha256_32(salt, key.view(), bytes_of(kSyncBatchLabel)));
  // The context follows the label directly, without the length prefix hkdf_derive puts before its
  // parts.
  EXPECT_EQ(derive_batch_key(key, bytes_of("acct"), salt),
            crypto::hkdf_sha256_32(salt, key.view(), bytes_of(std::string(kSyncBatchLabel) + "acct")));
  // Without the line feed, the two splits compared below would both end in "orgpart" and share a
  // key.
  EXPECT_EQ(derive_shared_batch_key(key, "org", "part", salt),
            crypto::hkdf_sha256_32(salt, key.view(), bytes_of(std::string(kSharedBatchLabel) + "org\npart")));
  // The line feed keeps ("or", "g\npart")-style splits apart from ("org", "part").
  EXPECT_FALSE(derive_shared_batch_key(key, "org", "part", salt) == derive_shared_batch_key(key, "orgp", "art", salt));
}

// One vault key serves several purposes, and each derivation must give its own result. The
// fingerprints must also repeat for equal keys, as a fresh sample_key(3) shows.
TEST(KeyDerivation, EachPurposeGetsItsOwnKey) {
  const Secret32 key = sample_key(3);
  const Fingerprint16 vault_fp = vault_key_fingerprint(key);
  const Fingerprint16 partition_fp = partition_key_fingerprint(key);
  EXPECT_NE(vault_fp, partition_fp);
  EXPECT_EQ(vault_fp, vault_key_fingerprint(sample_key(3)));
  EXPECT_EQ(share_agree_public(key), crypto::x25519_public(share_agree_secret(key)));
  EXPECT_NE(share_agree_public(key), vault_auth_pub(key));
  EXPECT_NE(share_agree_public(key), share_agree_public(sample_key(4)));
}

// Ed25519 uses no randomness when signing, so the same key and text give the same signature. The
// public key derived from another vault key must reject it.
TEST(KeyDerivation, VaultAuthSignaturesVerify) {
  const Secret32 key = sample_key(5);
  const auto signature = sign_with_vault_auth(key, "a text");
  EXPECT_EQ(signature, sign_with_vault_auth(key, "a text")) << "deterministic";
  EXPECT_TRUE(crypto::verify_ed25519(vault_auth_pub(key), bytes_of("a text"), signature));
  EXPECT_FALSE(crypto::verify_ed25519(vault_auth_pub(sample_key(6)), bytes_of("a text"), signature));
}

// The version is taken from the argument and the key is drawn anew, so the keys differ for a
// reason other than the version.
TEST(KeyDerivation, NewPartitionKeysAreFresh) {
  const PartitionKey a = new_partition_key(1);
  const PartitionKey b = new_partition_key(2);
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(b.version, 2);
  EXPECT_FALSE(a.key == b.key);
}

TEST(SignedText, ChainAndRotationTexts) {
  Fingerprint16 fingerprint{};
  // These fills encode to the repeating groups "-_v7" and "Pj4-", which shows the URL-safe
  // alphabet in the signed text. Without padding, 16 bytes take 22 characters and 32 bytes take
  // 43.
  fingerprint.fill(0xfb);
  crypto::PublicKey32 auth{};
  auth.fill(0x3e);
  const std::string fp_text = crypto::encode_base64url(fingerprint);
  const std::string auth_text = crypto::encode_base64url(auth);
  ASSERT_EQ(fp_text.size(), 22u);
  ASSERT_EQ(auth_text.size(), 43u);
  EXPECT_EQ(chain_signing_text("acct-1", 12, fingerprint, auth),
            std::string(kChainContext) + "\nacct-1\n12\n" + fp_text + "\n" + auth_text);
  // A rotation text has no auth key line. A negative version keeps its sign in plain decimal.
  EXPECT_EQ(rotate_signing_text("acct-1", -3, fingerprint), std::string(kRotateContext) + "\nacct-1\n-3\n" + fp_text);
  // Empty items keep their line, so three items always give two line feeds and none is added at
  // the end.
  EXPECT_EQ(join_lines({"a", "", "b"}), "a\n\nb");
  EXPECT_EQ(join_lines({"", "x"}), "\nx");
}

}  // namespace
}  // namespace tq::account
