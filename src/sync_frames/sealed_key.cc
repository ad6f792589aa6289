/*
 * Seals a named value into an encrypted blob and opens it again, stored under an id computed from
 * the name with a keyed hash. Sealing turns the name into the id, packs length byte, name and
 * value into one plaintext, and encrypts it under a key derived for that id, salt and vault key
 * version. Opening goes the same way back and recomputes the id from the decrypted name, so both
 * directions must change together. The value hash at the end stands apart and uses no vault key.
 */
#include "sync_frames/sealed_key.h"

#include <cstring>

#include "account/labels.h"
#include "base/text.h"
#include "crypto/hkdf.h"
#include "crypto/sha256.h"

namespace tq::sync_frames {

using account::AccountError;

namespace {

// Big-endian whatever the machine, because these bytes feed the key derivation: version 258 gives
// 0, 0, 1, 2.
std::array<uint8_t, 4> version_bytes(int32_t version) {
  const auto v = static_cast<uint32_t>(version);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Salt, both ids and version all enter the derivation, so a blob moved to another account or
// project id meets a different key and fails to open.
crypto::Secret32 blob_key(const crypto::Secret32& vault_key, const Salt16& salt, std::string_view account_id,
                          std::string_view project_id, int32_t version) {
  const auto v = version_bytes(version);
  return account::hkdf_derive(vault_key, &salt, account::kSyncedKeySealLabel,
                              {crypto::bytes_of(account_id), crypto::bytes_of(project_id), crypto::ByteView(v)});
}

bool valid_text(crypto::ByteView bytes) {
  return base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

AccountError refusal(const char* text) { return AccountError::message(text); }

}  // namespace

std::string derive_project_name_key(const account::VaultKey& key, std::string_view account_id, std::string_view name) {
  // No salt is passed, since the id must come out the same each time. It does depend on the vault
  // key: after a rotation the same name gets a different id.
  const crypto::Secret32 mac_key =
      account::hkdf_derive(key.key, nullptr, account::kSyncedKeyProjectLabel, {crypto::bytes_of(account_id)});
  std::string message = "key:";
  message += name;
  const crypto::Secret32 mac = crypto::hmac_sha256(mac_key.view(), crypto::bytes_of(message));
  return "key-" + crypto::to_hex(mac.view().first(16));
}

crypto::Bytes seal_key_plaintext(const account::VaultKey& key, std::string_view account_id,
                                 std::string_view project_id, crypto::ByteView plaintext) {
  // The header comes first because the blob key depends on its salt; it travels in the blob so
  // that the opener can repeat the derivation.
  const crypto::SealedHeader header = crypto::fresh_sealed_header(static_cast<uint32_t>(key.version));
  const crypto::Secret32 k = blob_key(key.key, header.salt, account_id, project_id, key.version);
  // Only a plaintext past what one seal holds fails; a key is far shorter.
  auto blob = crypto::seal_packed_in_format(kSyncedKeyFormat, k, header, crypto::bytes_of(project_id), plaintext);
  // Failure is an empty result and not an error, so callers have to check the size.
  return blob.ok() ? std::move(blob).value() : crypto::Bytes();
}

Result<crypto::Bytes, AccountError> seal_synced_key(const account::VaultKey& key, std::string_view account_id,
                                                    std::string_view name, crypto::ByteView value) {
  // The length must fit the single byte written below: 255 bytes pass, 256 are refused.
  if (name.size() > 255) return make_err(AccountError::state("key name too long"));
  const std::string stored = derive_project_name_key(key, account_id, name);
  // The name "abc" with a 10-byte value takes 14 bytes: the length 3, the name, then the value,
  // which simply runs to the end.
  crypto::SecretBytes plain(1 + name.size() + value.size());
  plain.data()[0] = static_cast<uint8_t>(name.size());
  if (!name.empty()) std::memcpy(plain.data() + 1, name.data(), name.size());
  if (!value.empty()) std::memcpy(plain.data() + 1 + name.size(), value.data(), value.size());
  crypto::Bytes blob = seal_key_plaintext(key, account_id, stored, plain.view());
  // The cipher shortens its output only when it refuses.
  if (blob.size() != crypto::sealed_min_bytes(kSyncedKeyFormat) + plain.size()) {
    return make_err(AccountError::state("sealing a key failed"));
  }
  return blob;
}

Result<SyncedKey, AccountError> open_synced_key(const HeldKeys& vault_keys, std::string_view account_id,
                                                std::string_view project_id, crypto::ByteView blob) {
  // Nothing is authenticated yet. The version and salt read here only select the key, and altered
  // ones make the opening below fail.
  auto header = crypto::read_sealed_header(kSyncedKeyFormat, blob);
  if (!header.ok()) return make_err(refusal("A synced key is malformed."));
  const auto version = static_cast<int32_t>(header->key_version);
  const auto held = vault_keys.find(version);
  if (held == vault_keys.end()) {
    return make_err(AccountError::missing("A synced key needs vault key v" + std::to_string(version) +
                                          ", which this computer doesn't hold. Sync keys first."));
  }
  const crypto::Secret32 k = blob_key(held->second, header->salt, account_id, project_id, version);
  auto plain = crypto::open_packed_in_format(kSyncedKeyFormat, k, blob, crypto::bytes_of(project_id));
  if (!plain.ok()) return make_err(refusal("A synced key failed authentication (wrong key, wrong id, or altered)."));
  const crypto::ByteView text = plain->view();
  if (text.empty()) return make_err(refusal("A synced key is empty."));
  const size_t h = text[0];
  // The name fills bytes 1 to h. With 5 bytes in all, h = 4 passes and leaves an empty value,
  // while h = 5 would read past the end.
  if (h >= text.size() || !valid_text(text.subspan(1, h))) {
    return make_err(refusal("A synced key has no readable name."));
  }
  std::string name = crypto::text_of(text.subspan(1, h));
  // Recomputed with the key version from the header, not the newest one, because the id changes
  // with the key.
  if (derive_project_name_key(account::VaultKey{held->second, version}, account_id, name) != project_id) {
    return make_err(refusal("A synced key's name does not match where it was stored."));
  }
  const crypto::ByteView value = text.subspan(1 + h);
  if (!valid_text(value)) return make_err(refusal("A synced key isn't text."));
  return SyncedKey{std::move(name), crypto::SecretBytes(value)};
}

std::string synced_value_hash(std::string_view salt, std::string_view account_id, std::string_view name,
                              crypto::ByteView value) {
  // The 4 extra bytes are the zeros put writes after the four parts. put checks no bounds, so
  // another part needs a larger buffer.
  crypto::SecretBytes joined(salt.size() + account_id.size() + name.size() + value.size() + 4);
  uint8_t* at = joined.data();
  auto put = [&at](crypto::ByteView part) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
    *at++ = 0;
  };
  put(crypto::bytes_of(salt));
  put(crypto::bytes_of(account_id));
  put(crypto::bytes_of(name));
  put(value);
  return crypto::sha256_hex(joined.view()).substr(0, 16);
}

bool synced_value_hashes_match(std::string_view a, std::string_view b) {
  // The size test keeps two empty or short strings from counting as equal.
  return a.size() >= 16 && b.size() >= 16 && a.substr(0, 16) == b.substr(0, 16);
}

}  // namespace tq::sync_frames
