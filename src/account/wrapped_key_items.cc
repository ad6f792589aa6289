/*
 * Seals vault keys for a recipient and shapes the results as JSON, with the blobs in base64url
 * text.
 */
#include "account/wrapped_key_items.h"

#include "account/key_wraps.h"
#include "crypto/base64url.h"

namespace tq::account {

// An empty map gives an empty array, not an error. A failed wrap returns at once and drops the
// items built so far, so a caller never gets a partial list.
Result<nlohmann::ordered_json, CryptoError> wrapped_key_items(const VaultKeyMap& held, const WrapRecipient& to) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& [version, key] : held) {  // the map keeps versions ascending
    const VaultKey vault_key{key, version};
    TQ_ASSIGN_OR_RETURN(const crypto::Bytes blob,
                        wrap_vault_key(vault_key, to.recovery_public, to.account_id, to.device_id, to.agree_public,
                                       to.sender_agree_secret.view()));
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["key_version"] = version;
    item["blob"] = crypto::encode_base64url(blob);
    items.push_back(std::move(item));
  }
  return items;
}

// Does no sealing: the blob arrives already wrapped. The rotation passes "recovery" as both kind
// and id for the recovery key, and "device" with the device id for a computer.
nlohmann::ordered_json wrap_target_json(std::string_view kind, std::string_view id, crypto::ByteView blob) {
  nlohmann::ordered_json w = nlohmann::ordered_json::object();
  w["target_kind"] = kind;
  w["target_id"] = id;
  w["blob"] = crypto::encode_base64url(blob);
  return w;
}

}  // namespace tq::account
