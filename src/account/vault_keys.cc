/*
 * Converts the account's keys between their in-memory types and the bytes kept in the key store,
 * under entry names that end in the account id. Vault keys share one entry holding the whole map,
 * so adding or dropping a version means reading, changing and rewriting it;
 * change_vault_keys_locked does that for store_received_vault_key and forget_vault_key_version.
 * The recovery key and the pending partition keys have entries of their own and are read and
 * written directly. An absent entry is told apart from a malformed one, except for the recovery
 * key, where both give the same message.
 */
#include "account/vault_keys.h"

#include <charconv>

#include "crypto/base64url.h"
#include "records/json/json_read.h"

namespace tq::account {

namespace {

constexpr std::string_view kVaultKeysEntry = "vault-keys";
constexpr std::string_view kRecoveryPubEntry = "recovery-pub";
constexpr std::string_view kPendingKeyEntry = "pending-pk";

AccountError keystore_error(std::string text) { return AccountError::keystore(std::move(text)); }

// A member name as a signed 32-bit decimal number; one leading "+" or "-".
std::optional<int32_t> parse_version(std::string_view name) {
  // std::from_chars takes a minus sign but no plus, so a plus is dropped first. A lone "+" leaves
  // nothing and is refused.
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty() || name.front() == '+') return std::nullopt;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // Parsing must use up the whole name: "12x" stops at the x and is refused, and 2147483648 is
  // refused as out of range.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// Only the values are wiped; the names are version numbers.
void wipe_strings(std::map<std::string, std::string>& members) {
  for (auto& [name, value] : members) crypto::wipe(value.data(), value.size());
}

// Reads, changes and writes the map under account.lock, starting from the
// stored value rather than from anything this process remembers.
template <typename Change>
Status<AccountError> change_vault_keys_locked(Account& account, std::chrono::milliseconds lock_wait, Change change) {
  // The lock lives until this function returns, so it covers the load, the change and the save.
  // Taking it later would let another program write between the load and the save and have its
  // version overwritten.
  TQ_ASSIGN_OR_RETURN(platform::FileLock lock, lock_account_files(account.folder, lock_wait));
  // Without this the load could return a value cached before another program's last write.
  account.keystore->forget_cached(account_entry_name(account, kVaultKeysEntry));
  TQ_ASSIGN_OR_RETURN(VaultKeyMap keys, load_vault_keys(account));
  // The change returns whether it altered the map; false ends the call without a write.
  if (!change(keys)) return {};
  return save_vault_keys(account, keys);
}

}  // namespace

std::string account_entry_name(const Account& account, std::string_view base) {
  return std::string(base) + "-" + account.state.account_id.value_or("none");
}

std::string encode_vault_key_map(const VaultKeyMap& keys) {
  // Ordered by the text of the version, so 1, 2 and 10 are written as "1", "10", "2". Pointers are
  // held so that no key is copied.
  std::map<std::string, const crypto::Secret32*> by_name;
  for (const auto& [version, key] : keys) by_name[std::to_string(version)] = &key;
  // Sized once, and built by appending only, so no partial copy of a key's
  // text is left behind in a released buffer.
  size_t size = 2;
  // A 32-byte key is 43 base64url characters, and the 6 covers four quotes, a colon and a comma.
  // One key of version 1 reserves 2 + 1 + 43 + 6 = 52 and uses 51, as the first member has no
  // comma.
  for (const auto& [name, key] : by_name) size += name.size() + 43 + 6;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [name, key] : by_name) {
    if (out.size() > 1) out += ',';
    std::string encoded = crypto::encode_base64url(key->view());
    out += '"';
    out += name;
    out += "\":\"";
    out += encoded;
    out += '"';
    // The returned text still holds every key, so the caller has to wipe it, as save_vault_keys
    // does.
    crypto::wipe(encoded.data(), encoded.size());
  }
  out += '}';
  return out;
}

// One bad member refuses the whole map. The parsed strings hold key text, so each exit after a
// successful parse wipes them first.
Result<VaultKeyMap, AccountError> decode_vault_key_map(crypto::ByteView stored) {
  auto members = records::json::read_json<std::map<std::string, std::string>>(
      std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  if (!members.ok()) return make_err(AccountError::state("vault-keys is corrupt"));
  VaultKeyMap keys;
  for (const auto& [name, value] : *members) {
    const auto version = parse_version(name);
    if (!version) {
      wipe_strings(*members);
      return make_err(AccountError::state("vault-keys version"));
    }
    auto decoded = crypto::decode_base64url(value);
    if (!decoded) {
      wipe_strings(*members);
      return make_err(AccountError::state("vault-keys entry"));
    }
    const bool whole = decoded->size() == 32;
    // Two names can mean the same version: "+1" sorts before "1", so the value under "1" is the
    // one kept.
    if (whole) keys[*version] = crypto::Secret32(*decoded);
    // Wiped before the size is acted on, so a key of the wrong length leaves no copy here either.
    crypto::wipe(decoded->data(), decoded->size());
    if (!whole) {
      wipe_strings(*members);
      return make_err(AccountError::from_crypto(CryptoError::malformed("vault key must be 32 bytes")));
    }
  }
  wipe_strings(*members);
  return keys;
}

Result<VaultKeyMap, AccountError> load_vault_keys(Account& account) {
  if (!account.state.account_id) return VaultKeyMap{};
  auto stored = account.keystore->get(account_entry_name(account, kVaultKeysEntry));
  if (!stored.ok()) return make_err(keystore_error(stored.error()));
  if (!stored->has_value()) return VaultKeyMap{};
  return decode_vault_key_map((*stored)->view());
}

// Replaces the whole stored map and takes no lock itself. A caller whose map began as the stored
// one must hold account.lock from load to save, or versions added meanwhile are lost.
Status<AccountError> save_vault_keys(Account& account, const VaultKeyMap& keys) {
  std::string json = encode_vault_key_map(keys);
  auto set = account.keystore->set(account_entry_name(account, kVaultKeysEntry), crypto::bytes_of(json));
  // Comes before the result is tested, so the key text is wiped on failure too.
  crypto::wipe(json.data(), json.size());
  if (!set.ok()) return make_err(keystore_error(set.error()));
  return {};
}

// Merges into the stored map: with 1 and 2 stored and 2 and 3 received, version 1 stays, an equal
// 2 is skipped and 3 is added.
Status<AccountError> store_received_vault_key(Account& account, const VaultKeyMap& received,
                                              std::chrono::milliseconds lock_wait) {
  // Every round receives the keys again; the key store is written only
  // when a version is new or differs, not once per round.
  return change_vault_keys_locked(account, lock_wait, [&](VaultKeyMap& keys) {
    bool changed = false;
    for (const auto& [version, key] : received) {
      const auto held = keys.find(version);
      if (held != keys.end() && held->second == key) continue;
      keys[version] = key;
      changed = true;
    }
    return changed;
  });
}

Status<AccountError> forget_vault_key_version(Account& account, int32_t version, std::chrono::milliseconds lock_wait) {
  return change_vault_keys_locked(account, lock_wait, [&](VaultKeyMap& keys) { return keys.erase(version) > 0; });
}

Result<NewestVaultKey, AccountError> newest_vault_key(Account& account) {
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(VaultKeyMap keys, load_vault_keys(account));
  if (keys.empty()) return make_err(AccountError::message("This computer holds no vault key. Sync keys first."));
  // The map ascends by version, so its last entry is the newest. The empty check above must come
  // first, because an empty map has no entry before its end.
  auto newest = std::prev(keys.end());
  return NewestVaultKey{std::move(account_id), VaultKey{newest->second, newest->first}};
}

Result<VaultKeysForSync, AccountError> vault_keys_for_sync(Account& account) {
  TQ_ASSIGN_OR_RETURN(std::string account_id, account.require_account_id());
  TQ_ASSIGN_OR_RETURN(VaultKeyMap keys, load_vault_keys(account));
  if (keys.empty()) return make_err(AccountError::message("This computer holds no vault key. Sync keys first."));
  VaultKeysForSync out{std::move(account_id), {}};
  // The keys are moved out of the local map, which isn't used again.
  for (auto& [version, key] : keys) out.keys.push_back(VaultKey{std::move(key), version});
  return out;
}

Result<PublicKey32, AccountError> load_recovery_pub(Account& account) {
  auto stored = account.keystore->get(account_entry_name(account, kRecoveryPubEntry));
  if (!stored.ok()) return make_err(keystore_error(stored.error()));
  if (!stored->has_value() || (*stored)->size() != 32) {
    return make_err(
        AccountError::message("This computer doesn't know the account's recovery key yet. Sync keys first."));
  }
  // Dereferenced without a test, relying on the length of 32 checked above.
  return *crypto::public_key_from((*stored)->view());
}

Status<AccountError> save_recovery_pub(Account& account, const PublicKey32& key) {
  const std::string name = account_entry_name(account, kRecoveryPubEntry);
  auto stored = account.keystore->get(name);
  if (!stored.ok()) return make_err(keystore_error(stored.error()));
  if (!stored->has_value()) {
    if (auto set = account.keystore->set(name, key); !set.ok()) return make_err(keystore_error(set.error()));
    return {};
  }
  // The same key again is accepted without a write; a different one never replaces the stored key.
  if (crypto::equal_in_constant_time((*stored)->view(), key)) return {};
  return make_err(AccountError::message(
      "A vault key arrived with a different recovery key than this computer trusts. Not accepted."));
}

// For example, org "o1", partition "p2" and account "a3" give "pending-pk-o1-p2-a3".
std::string pending_key_entry_name(const Account& account, std::string_view org_id, std::string_view partition_id) {
  return std::string(kPendingKeyEntry) + "-" + std::string(org_id) + "-" + std::string(partition_id) + "-" +
         account.state.account_id.value_or("none");
}

Status<AccountError> save_pending_partition_key(Account& account, std::string_view org_id,
                                                std::string_view partition_id, const PartitionKey& key) {
  crypto::SecretArray<36> value;
  // Made unsigned so the bytes can be shifted out whatever the sign. Version 258 becomes 0, 0, 1,
  // 2, and the key follows from byte 4.
  const auto version = static_cast<uint32_t>(key.version);
  value[0] = static_cast<uint8_t>(version >> 24);
  value[1] = static_cast<uint8_t>(version >> 16);
  value[2] = static_cast<uint8_t>(version >> 8);
  value[3] = static_cast<uint8_t>(version);
  std::copy(key.key.data(), key.key.data() + 32, value.data() + 4);
  auto set = account.keystore->set(pending_key_entry_name(account, org_id, partition_id), value.view());
  if (!set.ok()) return make_err(keystore_error(set.error()));
  return {};
}

Result<std::optional<PartitionKey>, AccountError> pending_partition_key(Account& account, std::string_view org_id,
                                                                        std::string_view partition_id) {
  auto stored = account.keystore->get(pending_key_entry_name(account, org_id, partition_id));
  if (!stored.ok()) return make_err(keystore_error(stored.error()));
  if (!stored->has_value()) return std::optional<PartitionKey>();
  const crypto::SecretBytes& value = **stored;
  // No entry means nothing is pending, but an entry of another length is an error. This check also
  // ensures that 32 bytes remain after the version.
  if (value.size() != 36) return make_err(AccountError::state("pending partition key is corrupt"));
  // Each of the upper bytes is widened to 32 unsigned bits before its shift; a plain byte would
  // become a signed int, and a high one shifted by 24 would reach its sign bit. The bytes 0, 0, 1,
  // 2 give 258 again.
  const uint32_t version = (uint32_t{value.data()[0]} << 24) | (uint32_t{value.data()[1]} << 16) |
                           (uint32_t{value.data()[2]} << 8) | value.data()[3];
  return std::optional<PartitionKey>(
      PartitionKey{crypto::Secret32(value.view().subspan(4)), static_cast<int32_t>(version)});
}

Status<AccountError> delete_pending_key(Account& account, std::string_view org_id, std::string_view partition_id) {
  auto removed = account.keystore->remove(pending_key_entry_name(account, org_id, partition_id));
  if (!removed.ok()) return make_err(keystore_error(removed.error()));
  return {};
}

std::optional<std::pair<int64_t, std::array<uint8_t, 32>>> stored_roster_head(const Account& account) {
  if (!account.state.roster_head_hash) return std::nullopt;
  auto decoded = crypto::decode_base64url(*account.state.roster_head_hash);
  // A hash that is missing, can't be decoded or has another length reads as no recorded head,
  // without an error.
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> hash{};
  std::copy(decoded->begin(), decoded->end(), hash.begin());
  return std::make_pair(account.state.roster_head_seq, hash);
}

}  // namespace tq::account
