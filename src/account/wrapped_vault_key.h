// The records of vault keys wrapped to this device, as the account service
// lists them (the "keys" array of GET /v1/keys/wrapped and of GET
// /v1/keys/recovery). Only the fields are read here; lengths and meaning are
// checked by the receivers. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/bytes.h"

namespace tq::account {

struct WrappedVaultKey {
  int32_t key_version = 0;
  crypto::Bytes blob;
  std::string created_by;  // empty when absent or not a string
  crypto::Bytes fingerprint;
  crypto::Bytes vault_auth_pub;
  crypto::Bytes chain_signature;
};

// None when a required member is missing, of the wrong type, not base64url,
// or key_version is not a whole signed 32-bit number.
std::optional<WrappedVaultKey> read_wrapped_vault_key(const nlohmann::ordered_json& value);

// The readable elements of the answer's "keys" array (none when absent or
// not an array), sorted by key_version; equal versions keep their order.
std::vector<WrappedVaultKey> sorted_keys_field(const nlohmann::ordered_json& answer);

}  // namespace tq::account
