/*
 * Names, seals and opens single content blocks. The name is computed from the plain content and
 * then bound into the sealed object, so opening needs the same name back. Opening picks the vault
 * key from the sealed bytes, decrypts, and recomputes the name from the content as a last check.
 * Nothing is stored between calls.
 */
#include "studio/blocks.h"

#include <cstring>

#include "crypto/hkdf.h"
#include "crypto/secret.h"
#include "studio/object_keys.h"

namespace tq::studio {
namespace {

constexpr std::string_view kBlockMagic = "TSB1";
constexpr size_t kIdBytes = 32;

// HKDF's extract step is one HMAC-SHA256, here with the derived naming key as its key and the
// content as its message, which gives the 32 bytes of the id.
crypto::Secret32 raw_block_id(const crypto::Secret32& vault_key, std::string_view account_id, ByteView content) {
  const crypto::Secret32 key = block_id_key(vault_key, account_id);
  return crypto::hkdf_extract(key.view(), content);
}

// Has the shape seal_object takes for deriving a key. The last argument is ignored because a
// block's key depends on the vault key, salt and account alone.
crypto::Secret32 derive_block_key(const crypto::Secret32& vault_key, const Salt16& salt, std::string_view account_id,
                                  std::string_view) {
  return block_key(vault_key, salt, account_id);
}

// Correct only for 0-9 and a-f, so is_block_id_text must have passed first. For example 'c' gives
// 2 + 10 = 12.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

// Adding the remainder test after dividing avoids the overflow that rounding up by size +
// kBlockBytes - 1 could meet. 4194305 bytes give 1 + 1 = 2 blocks.
uint64_t block_count_for_size(uint64_t size) { return size / kBlockBytes + (size % kBlockBytes != 0 ? 1 : 0); }

bool is_block_id_text(std::string_view text) {
  if (text.size() != 2 * kIdBytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string block_id(const account::VaultKey& naming_key, std::string_view account_id, ByteView content) {
  return crypto::to_hex(raw_block_id(naming_key.key, account_id, content).view());
}

Result<SealedBlock, std::string> seal_block(const account::VaultKey& key, const account::VaultKey& naming_key,
                                            std::string_view account_id, ByteView content) {
  if (content.empty() || content.size() > kBlockBytes) {
    return make_err(std::string("a block must hold between 1 byte and 4 MB"));
  }
  const crypto::Secret32 id = raw_block_id(naming_key.key, account_id, content);
  auto sealed = seal_object(kBlockMagic, key, derive_block_key, account_id, {}, id.view(), content);
  if (!sealed.ok()) return make_err(std::move(sealed).error());
  return SealedBlock{crypto::to_hex(id.view()), std::move(sealed).value()};
}

Result<Bytes, std::string> open_block(std::span<const account::VaultKey> keys, std::string_view account_id,
                                      std::string_view id, ByteView sealed) {
  // Refused before key_for_object is handed the bytes. The full minimum size is tested further
  // down, ahead of reading the salt.
  if (sealed.size() < 8) return make_err(std::string("not a Studio backup object"));
  const auto key = key_for_object(keys, sealed);
  if (!key.ok()) return make_err(key.error());
  if (!is_block_id_text(id)) return make_err(std::string("a block name is not valid"));
  std::array<uint8_t, kIdBytes> id_bytes;
  for (size_t i = 0; i < kIdBytes; ++i) {
    // Two characters make one byte, high half first: "3f" gives 3 << 4 | 15 = 63.
    id_bytes[i] = static_cast<uint8_t>(hex_value(id[2 * i]) << 4 | hex_value(id[2 * i + 1]));
  }
  if (sealed.size() < kMinObjectBytes || std::memcmp(sealed.data(), kBlockMagic.data(), 4) != 0) {
    return make_err(std::string("not a Studio backup object"));
  }
  // Must derive exactly what derive_block_key gave when sealing, with the salt now taken from the
  // object itself.
  const crypto::Secret32 object_key = block_key((*key)->key, object_salt(sealed), account_id);
  auto content = open_object(kBlockMagic, object_key, sealed, id_bytes, kBlockBytes);
  if (!content.ok()) return content;
  // A block named with any key of the list passes, whichever key sealed it:
  // blocks keep the name they were first stored under across rotations.
  for (const auto& naming : keys) {
    const crypto::Secret32 expected = raw_block_id(naming.key, account_id, *content);
    if (crypto::equal_in_constant_time(expected.view(), id_bytes)) return content;
  }
  return make_err(std::string("a block does not match its name"));
}

}  // namespace tq::studio
