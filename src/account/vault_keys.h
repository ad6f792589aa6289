// The account's keys in the key store, by entry:
//  - "vault-keys-ACCOUNT": the vault key map, compact JSON, one member per
//    version ("1", "2", ... in the byte order of their names) holding the
//    32-byte key as base64url;
//  - "recovery-pub-ACCOUNT": the account's 32-byte recovery public key, kept
//    for good once learnt and afterwards only compared;
//  - "pending-pk-ORG-PARTITION-ACCOUNT": a partition key waiting to be
//    wrapped, 36 bytes (pk_version big-endian, then the key).
// ACCOUNT is the working state's account id, or the word none without one.
// Changes of the map that start from the stored map run under account.lock
// and drop any cached copy of the entry first, so two programs adding
// versions at the same time lose neither. Every key read is wiped after use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account.h"
#include "account/account_error.h"
#include "account/key_derivation.h"
#include "base/result.h"

namespace tq::account {

// Versions to keys; keys are wiped when the map or an entry is dropped.
using VaultKeyMap = std::map<int32_t, crypto::Secret32>;

// "<base>-<account id or none>".
std::string account_entry_name(const Account& account, std::string_view base);

// The empty map when not signed in (the key store is not read then).
Result<VaultKeyMap, AccountError> load_vault_keys(Account& account);
Status<AccountError> save_vault_keys(Account& account, const VaultKeyMap& keys);
// Adds (or replaces) the given versions under account.lock.
Status<AccountError> store_received_vault_key(Account& account, const VaultKeyMap& received,
                                              std::chrono::milliseconds lock_wait = kAccountLockWait);
// Takes back one version under account.lock; writes only when it was there.
Status<AccountError> forget_vault_key_version(Account& account, int32_t version,
                                              std::chrono::milliseconds lock_wait = kAccountLockWait);

struct NewestVaultKey {
  std::string account_id;
  VaultKey key;
};
// "Not signed in."; "This computer holds no vault key. Sync keys first.".
Result<NewestVaultKey, AccountError> newest_vault_key(Account& account);
struct VaultKeysForSync {
  std::string account_id;
  std::vector<VaultKey> keys;  // ascending by version
};
Result<VaultKeysForSync, AccountError> vault_keys_for_sync(Account& account);

// The map's stored form, and its reader (for the key store value).
std::string encode_vault_key_map(const VaultKeyMap& keys);
Result<VaultKeyMap, AccountError> decode_vault_key_map(crypto::ByteView stored);

// "This computer doesn't know the account's recovery key yet. Sync keys
// first." when missing or not 32 bytes.
Result<PublicKey32, AccountError> load_recovery_pub(Account& account);
// Keeps the first key learnt; a different one later is refused with "A vault
// key arrived with a different recovery key than this computer trusts. Not
// accepted." and the stored key stays.
Status<AccountError> save_recovery_pub(Account& account, const PublicKey32& key);

std::string pending_key_entry_name(const Account& account, std::string_view org_id, std::string_view partition_id);
Status<AccountError> save_pending_partition_key(Account& account, std::string_view org_id,
                                                std::string_view partition_id, const PartitionKey& key);
Result<std::optional<PartitionKey>, AccountError> pending_partition_key(Account& account, std::string_view org_id,
                                                                        std::string_view partition_id);
Status<AccountError> delete_pending_key(Account& account, std::string_view org_id, std::string_view partition_id);

// The verified roster head recorded in account.json, when its hash decodes
// to 32 bytes.
std::optional<std::pair<int64_t, std::array<uint8_t, 32>>> stored_roster_head(const Account& account);

}  // namespace tq::account
