/*
 * Derives keys and fingerprints from vault and partition keys with HKDF-SHA256, using a label
 * constant to bind each result to its purpose. Share, fingerprint and signing derivations take the
 * label alone and no salt, so the same key gives the same result each time; batch keys add the
 * caller's salt and context. Nothing is kept between calls, so public keys and signatures derive
 * their secret anew. Changing a label or the layout of the info bytes changes the derived keys,
 * and data sealed under the earlier ones no longer opens.
 */
#include "account/key_derivation.h"

#include <algorithm>

#include "account/labels.h"
#include "crypto/hkdf.h"

namespace tq::account {

namespace {

// One derivation with no salt and info the label alone.
Secret32 derive_with_label(const Secret32& key, std::string_view label) {
  return crypto::hkdf_sha256_32({}, key.view(), crypto::bytes_of(label));
}

Fingerprint16 fingerprint_of(const Secret32& key, std::string_view label) {
  // HKDF output of 16 bytes equals the first half of a 32-byte output for the same inputs. A
  // fingerprint label must therefore not be reused for a secret key, or the fingerprint would
  // reveal half of it.
  const crypto::SecretBytes out = crypto::hkdf_sha256({}, key.view(), crypto::bytes_of(label), 16);
  Fingerprint16 fingerprint{};
  std::copy(out.data(), out.data() + 16, fingerprint.begin());
  return fingerprint;
}

}  // namespace

Secret32 hkdf_derive(const Secret32& key, const std::array<uint8_t, 16>* salt, std::string_view label,
                     const std::vector<ByteView>& parts) {
  crypto::Bytes info(label.begin(), label.end());
  for (ByteView part : parts) {
    // The length in front keeps part boundaries distinct: "ab", "c" and "a", "bc" join to the same
    // letters, but their lengths 2, 1 and 1, 2 make the info differ.
    const auto n = static_cast<uint32_t>(part.size());
    info.push_back(static_cast<uint8_t>(n >> 24));
    info.push_back(static_cast<uint8_t>(n >> 16));
    info.push_back(static_cast<uint8_t>(n >> 8));
    info.push_back(static_cast<uint8_t>(n));
    info.insert(info.end(), part.begin(), part.end());
  }
  const ByteView salt_bytes = salt != nullptr ? ByteView(*salt) : ByteView();
  Secret32 out = crypto::hkdf_sha256_32(salt_bytes, key.view(), info);
  crypto::wipe(info.data(), info.size());
  return out;
}

Secret32 share_agree_secret(const Secret32& vault_key) { return derive_with_label(vault_key, kShareAgreementLabel); }

PublicKey32 share_agree_public(const Secret32& vault_key) {
  return crypto::x25519_public(share_agree_secret(vault_key));
}

Fingerprint16 vault_key_fingerprint(const Secret32& vault_key) {
  return fingerprint_of(vault_key, kVaultKeyFingerprintLabel);
}

Fingerprint16 partition_key_fingerprint(const Secret32& partition_key) {
  return fingerprint_of(partition_key, kPartitionFingerprintLabel);
}

crypto::Ed25519SigningKey vault_auth_signing_key(const Secret32& vault_key) {
  return crypto::Ed25519SigningKey(derive_with_label(vault_key, kVaultAuthLabel));
}

PublicKey32 vault_auth_pub(const Secret32& vault_key) { return vault_auth_signing_key(vault_key).public_key(); }

crypto::Signature64 sign_with_vault_auth(const Secret32& vault_key, std::string_view text) {
  return vault_auth_signing_key(vault_key).sign(crypto::bytes_of(text));
}

Secret32 derive_batch_key(const Secret32& vault_key, ByteView context, const std::array<uint8_t, 16>& salt) {
  crypto::Bytes info(kSyncBatchLabel.begin(), kSyncBatchLabel.end());
  // Unlike in hkdf_derive, no length is added, so any boundaries inside the context must come from
  // the caller.
  info.insert(info.end(), context.begin(), context.end());
  return crypto::hkdf_sha256_32(salt, vault_key.view(), info);
}

Secret32 derive_shared_batch_key(const Secret32& partition_key, std::string_view org_id,
                                 std::string_view partition_id, const std::array<uint8_t, 16>& salt) {
  std::string info(kSharedBatchLabel);
  info += org_id;
  // Without a separator, ids "a", "bc" and "ab", "c" would give one key. This relies on
  // organisation ids holding no line feed, as is true of a valid ULID.
  info += '\n';
  info += partition_id;
  return crypto::hkdf_sha256_32(salt, partition_key.view(), crypto::bytes_of(info));
}

PartitionKey new_partition_key(int32_t version) { return PartitionKey{crypto::random_secret32(), version}; }

}  // namespace tq::account
