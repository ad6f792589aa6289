// The keys and associated data of the three backup object kinds: every key
// is HKDF-SHA256 of a vault key with the account id as the first context
// part, so an object made in one account never opens in another. The labels
// live with the account layer's (account/labels.h). Pure; every key is a
// wiped secret.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/secret.h"
#include "studio/sealed_object.h"

namespace tq::studio {

// The key that names blocks (no salt).
crypto::Secret32 block_id_key(const crypto::Secret32& vault_key, std::string_view account_id);
crypto::Secret32 block_key(const crypto::Secret32& vault_key, const Salt16& salt, std::string_view account_id);
crypto::Secret32 manifest_key(const crypto::Secret32& vault_key, const Salt16& salt, std::string_view account_id,
                              std::string_view project_id);
crypto::Secret32 index_entry_key(const crypto::Secret32& vault_key, const Salt16& salt, std::string_view account_id,
                                 std::string_view keyed_name);

// Associated data after the header: a manifest's project id (length first)
// and snapshot number; an index entry's prefix and keyed name.
Bytes manifest_data(std::string_view project_id, uint64_t snapshot);
Bytes index_data(std::string_view keyed_name);

}  // namespace tq::studio
