// The vault keys this computer holds, each sealed for one recipient device
// (wrap_vault_key), as the list of {"key_version", "blob"} items that the
// approval of a device carries; and the form of one wrap of a new version. Pure apart from the wraps' random ephemeral
// keys; touches nothing.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "account/crypto_error.h"
#include "account/key_derivation.h"
#include "account/vault_keys.h"
#include "base/result.h"

namespace tq::account {

// The device the keys are sealed for, and what the seal binds: the account,
// its recovery public key and the wrapping device's agreement secret.
struct WrapRecipient {
  std::string_view account_id;
  const PublicKey32& recovery_public;
  std::string_view device_id;
  const PublicKey32& agree_public;
  const Secret32& sender_agree_secret;
};

// One item per held version in ascending order; the first sealing failure
// ends the list and is returned instead.
Result<nlohmann::ordered_json, CryptoError> wrapped_key_items(const VaultKeyMap& held, const WrapRecipient& to);

// One wrap of a new vault key version as a rotation or the vault's creation
// sends it: {"target_kind", "target_id", "blob"}.
nlohmann::ordered_json wrap_target_json(std::string_view kind, std::string_view id, crypto::ByteView blob);

}  // namespace tq::account
