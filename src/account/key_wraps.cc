/*
 * Seals vault keys and partition keys to one recipient with HPKE and opens the device and
 * partition wraps again. A wrap checks its keys, builds the associated data, seals, and puts the
 * encapsulated key before the ciphertext. An unwrap checks the total length, splits the blob at
 * byte 32 and rebuilds the same associated data from the values its caller expects, so a wrap
 * opens only under the ids and versions it was sealed for. The functions share no state; what ties
 * each pair together is its label, its associated data builder and the blob layout.
 */
#include "account/key_wraps.h"

#include <algorithm>

#include "account/labels.h"
#include "account/signed_text.h"
#include "crypto/hpke.h"
#include "crypto/sha256.h"

namespace tq::account {

namespace {

using crypto::bytes_of;
using crypto::Bytes;

// Version 3 of account A for device D gives "A\n3\nD". Wrapping and unwrapping both build the text
// here, because a single differing byte makes the open fail.
std::string vault_wrap_associated_data(std::string_view account_id, int32_t version, std::string_view device_id) {
  return join_lines({account_id, std::to_string(version), device_id});
}

// Two versions take part: pk_version numbers the partition key being sealed, member_key_version
// the vault key whose share key receives it. Swapping them would still compile, but wraps would no
// longer open wherever the two numbers differ.
std::string partition_wrap_associated_data(std::string_view org_id, std::string_view partition_id, int32_t pk_version,
                                           std::string_view account_id, int32_t member_key_version) {
  return join_lines({org_id, partition_id, std::to_string(pk_version), account_id, std::to_string(member_key_version)});
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// The fixed word stands where the device wrap has its device id, so version 3 of account A gives
// "A\n3\nrecovery".
std::string recovery_wrap_associated_data(std::string_view account_id, int32_t version) {
  return join_lines({account_id, std::to_string(version), "recovery"});
}

Result<Bytes, CryptoError> wrap_vault_key(const VaultKey& vault_key, ByteView recovery_public_key,
                                          std::string_view account_id, std::string_view recipient_device_id,
                                          ByteView recipient_agree_public, ByteView sender_agree_secret) {
  const auto recipient = crypto::public_key_from(recipient_agree_public);
  if (!recipient) return make_err(CryptoError::malformed("recipient agree_pub"));
  // Both lengths are checked before any byte is copied. The recovery key is copied whole to offset
  // 32 of a 64-byte buffer, so a longer one would run past the end and a shorter one would leave
  // part of it unset.
  if (sender_agree_secret.size() != 32) return make_err(CryptoError::malformed("sender agree key"));
  if (recovery_public_key.size() != 32) return make_err(CryptoError::malformed("recovery public key"));
  const Secret32 sender(sender_agree_secret);
  // Bytes 0 to 31 hold the vault key, 32 to 63 the recovery public key. With the 32-byte
  // encapsulated key and the 16-byte tag the blob comes to 32 + 64 + 16 = 112, the length
  // unwrap_vault_key insists on.
  crypto::SecretBytes plaintext(64);
  std::copy(vault_key.key.data(), vault_key.key.data() + 32, plaintext.data());
  std::copy(recovery_public_key.begin(), recovery_public_key.end(), plaintext.data() + 32);
  const std::string aad = vault_wrap_associated_data(account_id, vault_key.version, recipient_device_id);
  // Auth mode mixes the sender's secret into the key agreement, so the recipient can open the
  // result only by naming the matching public key.
  auto sealed = crypto::hpke_seal_auth(*recipient, sender, bytes_of(kVaultKeyWrapLabel), bytes_of(aad), plaintext.view());
  if (!sealed.ok()) return make_err(CryptoError::malformed("HPKE seal failed"));
  return concat(sealed->encapsulated_key, sealed->ciphertext);
}

Result<UnwrappedVaultKey, CryptoError> unwrap_vault_key(ByteView blob, std::string_view account_id, int32_t version,
                                                        ByteView own_agree_secret, ByteView own_sign_public,
                                                        ByteView sender_agree_public) {
  // Must come first: it keeps the split at byte 32 within bounds and leaves exactly 80 bytes of
  // ciphertext and tag.
  if (blob.size() != kVaultKeyWrapBytes) return make_err(CryptoError::unwrap("unexpected blob length"));
  const auto enc = crypto::public_key_from(blob.first(32));
  if (!enc) return make_err(CryptoError::unwrap("bad encapsulated key"));
  // From here a bad argument is reported as malformed, since these keys come from the caller; the
  // failures above concern the blob and are reported as unwrap errors.
  if (own_agree_secret.size() != 32) return make_err(CryptoError::malformed("own agree key"));
  const auto sender = crypto::public_key_from(sender_agree_public);
  if (!sender) return make_err(CryptoError::malformed("sender agree_pub"));
  const Secret32 own(own_agree_secret);
  // Hashing the own signing key gives the id the sender must have passed as recipient_device_id. A
  // wrap made for another device id fails to authenticate.
  const std::string aad = vault_wrap_associated_data(account_id, version, crypto::sha256_hex(own_sign_public));
  auto opened = crypto::hpke_open_auth(*enc, own, *sender, bytes_of(kVaultKeyWrapLabel), bytes_of(aad), blob.subspan(32));
  if (!opened.ok()) {
    if (opened.error() == crypto::HpkeError::kBadEncapsulatedKey) {
      return make_err(CryptoError::unwrap("bad encapsulated key"));
    }
    // Authentication doesn't tell which input differed: another account, version, device or
    // sender, or a changed byte in the ciphertext, all end in this one answer.
    return make_err(CryptoError::unwrap("not wrapped to this device by that sender"));
  }
  // Guards the two 32-byte halves taken below; 80 sealed bytes less the 16-byte tag leave 64.
  if (opened->size() != 64) return make_err(CryptoError::malformed("vault key must be 32 bytes"));
  UnwrappedVaultKey out;
  out.vault_key.key = Secret32(opened->view().first(32));
  // The version isn't part of the plaintext. The caller's number can be recorded because it was in
  // the associated data, and a wrong one would have failed to open.
  out.vault_key.version = version;
  std::copy(opened->data() + 32, opened->data() + 64, out.recovery_public_key.begin());
  return out;
}

Result<Bytes, CryptoError> wrap_for_recovery(const VaultKey& vault_key, std::string_view account_id,
                                             ByteView recovery_public_key) {
  const auto recipient = crypto::public_key_from(recovery_public_key);
  if (!recipient) return make_err(CryptoError::malformed("recovery public key"));
  const std::string aad = recovery_wrap_associated_data(account_id, vault_key.version);
  // Base mode takes no sender key, so a successful open says nothing about who sealed it. Only the
  // 32-byte vault key goes in, as the recipient is the recovery key itself.
  auto sealed = crypto::hpke_seal_base(*recipient, bytes_of(kRecoveryWrapLabel), bytes_of(aad), vault_key.key.view());
  if (!sealed.ok()) return make_err(CryptoError::malformed("HPKE seal failed"));
  // Sized exactly for the three copies, each starting where the last one ended: 4 + 32 + 48 = 84
  // bytes. Changing a part means changing this sum and kRecoveryBlobBytes with it.
  Bytes out(kRecoveryBlobMagic.size() + sealed->encapsulated_key.size() + sealed->ciphertext.size());
  auto at = std::copy(kRecoveryBlobMagic.begin(), kRecoveryBlobMagic.end(), out.begin());
  at = std::copy(sealed->encapsulated_key.begin(), sealed->encapsulated_key.end(), at);
  std::copy(sealed->ciphertext.begin(), sealed->ciphertext.end(), at);
  return out;
}

Result<Bytes, CryptoError> wrap_partition_key(const PartitionKey& partition_key, std::string_view org_id,
                                              std::string_view partition_id, std::string_view member_account_id,
                                              int32_t member_key_version, ByteView member_share_public) {
  const auto recipient = crypto::public_key_from(member_share_public);
  if (!recipient) return make_err(CryptoError::malformed("recipient share key"));
  // member_key_version has to be the vault key version that member_share_public was derived from.
  // The member fills this place with the version of its own vault key when opening, so any other
  // number makes the wrap unopenable.
  const std::string aad = partition_wrap_associated_data(org_id, partition_id, partition_key.version,
                                                         member_account_id, member_key_version);
  auto sealed =
      crypto::hpke_seal_base(*recipient, bytes_of(kPartitionKeyWrapLabel), bytes_of(aad), partition_key.key.view());
  if (!sealed.ok()) return make_err(CryptoError::malformed("HPKE seal failed"));
  return concat(sealed->encapsulated_key, sealed->ciphertext);
}

Result<PartitionKey, CryptoError> unwrap_partition_key(ByteView blob, std::string_view org_id,
                                                       std::string_view partition_id, int32_t pk_version,
                                                       std::string_view account_id, const VaultKey& own_vault_key) {
  // 32 bytes of encapsulated key, 32 of partition key and a 16-byte tag make 80; the split below
  // relies on it.
  if (blob.size() != kPartitionKeyWrapBytes) {
    return make_err(CryptoError::unwrap("unexpected partition key wrap length"));
  }
  const auto enc = crypto::public_key_from(blob.first(32));
  if (!enc) return make_err(CryptoError::unwrap("bad encapsulated key"));
  // The share secret is derived from the vault key on each call, so the caller must pick the vault
  // key version the wrap was made for. A newer one fails twice over: it gives a different secret
  // and a different version line.
  const Secret32 share_secret = share_agree_secret(own_vault_key.key);
  const std::string aad =
      partition_wrap_associated_data(org_id, partition_id, pk_version, account_id, own_vault_key.version);
  auto opened = crypto::hpke_open_base(*enc, share_secret, bytes_of(kPartitionKeyWrapLabel), bytes_of(aad),
                                       blob.subspan(32));
  if (!opened.ok()) {
    if (opened.error() == crypto::HpkeError::kBadEncapsulatedKey) {
      return make_err(CryptoError::unwrap("bad encapsulated key"));
    }
    return make_err(CryptoError::unwrap("not wrapped to this account's share key"));
  }
  if (opened->size() != 32) return make_err(CryptoError::malformed("partition key must be 32 bytes"));
  return PartitionKey{Secret32(opened->view()), pk_version};
}

}  // namespace tq::account
