// Sealed key blobs ("TQK1"): a saved user key's name and value sealed under
// a vault key for the account's other computers, stored under a project id
// derived from the name so that no stream entry carries a name in the
// clear; and the value hash that tells whether a value changed since it was
// last synced. Every computer of an account derives the same ids and blob
// keys. Plaintexts and derived keys are wiped. Pure apart from the random
// source; touches nothing.
#pragma once

#include <string>
#include <string_view>

#include "account/account_error.h"
#include "account/key_derivation.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/sealed_object.h"
#include "crypto/secret.h"
#include "sync_frames/batch_frame.h"

namespace tq::sync_frames {

// Magic, version, salt and nonce, with the bytes before the nonce and the
// project id as associated data; the plaintext as it is.
inline constexpr crypto::SealedFormat kSyncedKeyFormat = {
    crypto::SealedHeaderLayout::kVersionedSalt, "TQK1", crypto::HeaderInTag::kBeforeNonce,
    crypto::SealedPacking::kAsIs};

struct SyncedKey {
  std::string name;
  crypto::SecretBytes value;  // UTF-8
};

// "key-" and 32 lowercase hexadecimal digits.
std::string derive_project_name_key(const account::VaultKey& key, std::string_view account_id, std::string_view name);

Result<crypto::Bytes, account::AccountError> seal_synced_key(const account::VaultKey& key, std::string_view account_id,
                                                              std::string_view name, crypto::ByteView value);

// The blob around a plaintext (the name's length byte, the name, the value)
// for the given project id, under fresh salt and nonce: the step
// seal_synced_key ends with (tests and fuzzing seal their own plaintexts).
crypto::Bytes seal_key_plaintext(const account::VaultKey& key, std::string_view account_id,
                                 std::string_view project_id, crypto::ByteView plaintext);

// A version not held is of the missing kind; every other failure a message.
Result<SyncedKey, account::AccountError> open_synced_key(const HeldKeys& vault_keys, std::string_view account_id,
                                                          std::string_view project_id, crypto::ByteView blob);

// 16 lowercase hexadecimal digits over the salt text, the account id, the
// name and the value, each followed by a zero byte.
std::string synced_value_hash(std::string_view salt, std::string_view account_id, std::string_view name,
                              crypto::ByteView value);
// Both at least 16 characters and their first 16 equal.
bool synced_value_hashes_match(std::string_view a, std::string_view b);

}  // namespace tq::sync_frames
