/*
 * Derives the key for each kind of backup object and builds the associated data for manifests and
 * index entries. Labels, salts and context parts keep the derived keys apart, so changing any of
 * them, or their order, makes objects sealed earlier impossible to open.
 */
#include "studio/object_keys.h"

#include <string>

#include "account/key_derivation.h"
#include "account/labels.h"

namespace tq::studio {

// Having no salt makes this key the same each time for one vault key and account, which is what
// lets equal content get equal names.
crypto::Secret32 block_id_key(const crypto::Secret32& vault_key, std::string_view account_id) {
  return account::hkdf_derive(vault_key, nullptr, account::kStudioBlockIdLabel, {crypto::bytes_of(account_id)});
}

crypto::Secret32 block_key(const crypto::Secret32& vault_key, const Salt16& salt, std::string_view account_id) {
  return account::hkdf_derive(vault_key, &salt, account::kStudioBlockLabel, {crypto::bytes_of(account_id)});
}

crypto::Secret32 manifest_key(const crypto::Secret32& vault_key, const Salt16& salt, std::string_view account_id,
                              std::string_view project_id) {
  return account::hkdf_derive(vault_key, &salt, account::kStudioManifestLabel,
                              {crypto::bytes_of(account_id), crypto::bytes_of(project_id)});
}

// Shares its label with manifest_key and also has two context parts, so the prefix before the
// keyed name is what sets an index key apart from a manifest key.
crypto::Secret32 index_entry_key(const crypto::Secret32& vault_key, const Salt16& salt, std::string_view account_id,
                                 std::string_view keyed_name) {
  const std::string context = std::string(account::kStudioIndexContextPrefix) + std::string(keyed_name);
  return account::hkdf_derive(vault_key, &salt, account::kStudioManifestLabel,
                              {crypto::bytes_of(account_id), crypto::bytes_of(context)});
}

// The length in front marks where the project id ends and the snapshot begins. "ab" with snapshot
// 7 gives the 32-bit 2, the two letters, then the 64-bit 7: 14 bytes.
Bytes manifest_data(std::string_view project_id, uint64_t snapshot) {
  Bytes out;
  append_u32(out, static_cast<uint32_t>(project_id.size()));
  out.insert(out.end(), project_id.begin(), project_id.end());
  append_u64(out, snapshot);
  return out;
}

// Needs no length, as the prefix is fixed and the name runs to the end.
Bytes index_data(std::string_view keyed_name) {
  Bytes out(account::kStudioIndexDataPrefix.begin(), account::kStudioIndexDataPrefix.end());
  out.insert(out.end(), keyed_name.begin(), keyed_name.end());
  return out;
}

}  // namespace tq::studio
