// The secondary keys of the account layer, each derived with HKDF-SHA256
// under its own label from a vault key or a partition key: the share key
// pair, fingerprints, the vault authentication (signing) key, and the keys of
// personal and shared sync batches; plus the general derivation form for
// callers with several context values, fresh partition keys and signing with
// the vault authentication key. Pure functions (new partition keys draw on
// the operating system's random source); touches nothing. Intermediates are
// wiped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace tq::account {

using crypto::ByteView;
using crypto::PublicKey32;
using crypto::Secret32;

// A vault key version: 32 secret bytes and its version (counting up from 1).
struct VaultKey {
  Secret32 key;
  int32_t version = 0;
};

// A shared partition's key with its pk_version (the first is 1).
struct PartitionKey {
  Secret32 key;
  int32_t version = 0;
};

using Fingerprint16 = std::array<uint8_t, 16>;

// HKDF-SHA256 of a 32-byte key: salt the 16 bytes when given (none: the
// RFC's zero salt), info the label followed by each part as a 4-byte
// big-endian length and its bytes; 32 bytes out.
Secret32 hkdf_derive(const Secret32& key, const std::array<uint8_t, 16>* salt, std::string_view label,
                     const std::vector<ByteView>& parts);

// The account's share key pair of one vault key version: the X25519 secret,
// and its public key (share_pub).
Secret32 share_agree_secret(const Secret32& vault_key);
PublicKey32 share_agree_public(const Secret32& vault_key);

Fingerprint16 vault_key_fingerprint(const Secret32& vault_key);
Fingerprint16 partition_key_fingerprint(const Secret32& partition_key);

// The Ed25519 key that signs rotation proofs, roster and organisation
// entries and share keys, and its public half.
crypto::Ed25519SigningKey vault_auth_signing_key(const Secret32& vault_key);
PublicKey32 vault_auth_pub(const Secret32& vault_key);
// The deterministic signature of text by that key; the key is wiped after.
crypto::Signature64 sign_with_vault_auth(const Secret32& vault_key, std::string_view text);

// The ChaCha20-Poly1305 key of one personal sync batch: info is the
// sync-batch label immediately followed by the context bytes.
Secret32 derive_batch_key(const Secret32& vault_key, ByteView context, const std::array<uint8_t, 16>& salt);
// The key of one batch of a shared partition: info is the shared-batch
// label, the organisation id, a line feed and the partition id.
Secret32 derive_shared_batch_key(const Secret32& partition_key, std::string_view org_id,
                                 std::string_view partition_id, const std::array<uint8_t, 16>& salt);

// 32 fresh random bytes with the given version.
PartitionKey new_partition_key(int32_t version);

}  // namespace tq::account
