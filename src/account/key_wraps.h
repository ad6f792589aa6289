// The three HPKE wraps of the account layer (suite DHKEM(X25519,
// HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305, single shot), each bound by
// its own label and by associated data naming what it is for:
//  - a vault key to one device (auth mode: the receiver learns which device
//    wrapped it), 112 bytes: enc (32), then the sealed 32-byte vault key and
//    the account's 32-byte recovery public key (64 + 16);
//  - a vault key to the account's recovery key (base mode), 84 bytes: "TQR1",
//    enc (32), the sealed vault key (32 + 16);
//  - a partition key to a member's share key (base mode), 80 bytes: enc (32),
//    the sealed partition key (32 + 16).
// Associated data: lines joined by single line feeds, no line feed at the
// end, numbers in decimal. Ids are used byte for byte as the service and the
// logs carry them. Pure apart from the random ephemeral key; touches
// nothing; plaintexts are wiped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "account/crypto_error.h"
#include "account/key_derivation.h"
#include "base/result.h"
#include "crypto/bytes.h"

namespace tq::account {

inline constexpr size_t kVaultKeyWrapBytes = 112;
inline constexpr size_t kRecoveryBlobBytes = 84;
inline constexpr size_t kPartitionKeyWrapBytes = 80;
inline constexpr std::string_view kRecoveryBlobMagic = "TQR1";

// recipient_device_id is the recipient's device id (sha256_hex of its public
// signing key); sender_agree_secret the wrapping device's X25519 secret.
Result<crypto::Bytes, CryptoError> wrap_vault_key(const VaultKey& vault_key, ByteView recovery_public_key,
                                                  std::string_view account_id, std::string_view recipient_device_id,
                                                  ByteView recipient_agree_public, ByteView sender_agree_secret);

struct UnwrappedVaultKey {
  VaultKey vault_key;
  PublicKey32 recovery_public_key{};
};

// The recipient's own device id is computed here from own_sign_public, never
// taken from what the service lists with the wrap.
Result<UnwrappedVaultKey, CryptoError> unwrap_vault_key(ByteView blob, std::string_view account_id, int32_t version,
                                                        ByteView own_agree_secret, ByteView own_sign_public,
                                                        ByteView sender_agree_public);

Result<crypto::Bytes, CryptoError> wrap_for_recovery(const VaultKey& vault_key, std::string_view account_id,
                                                     ByteView recovery_public_key);

// member_key_version is the member's vault key version whose share key
// (share_agree_public) is the recipient.
Result<crypto::Bytes, CryptoError> wrap_partition_key(const PartitionKey& partition_key, std::string_view org_id,
                                                      std::string_view partition_id, std::string_view member_account_id,
                                                      int32_t member_key_version, ByteView member_share_public);

// Opened with the share secret of own_vault_key (its version is the member
// key version of the associated data).
Result<PartitionKey, CryptoError> unwrap_partition_key(ByteView blob, std::string_view org_id,
                                                       std::string_view partition_id, int32_t pk_version,
                                                       std::string_view account_id, const VaultKey& own_vault_key);

// The associated data of the recovery wrap: account id, version, "recovery".
std::string recovery_wrap_associated_data(std::string_view account_id, int32_t version);

}  // namespace tq::account
