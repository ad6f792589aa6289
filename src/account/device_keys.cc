/*
 * Loads and stores the two secrets that identify this computer, and derives its device id from the
 * signing key. DeviceKeys::load tells apart an error, an absent pair and usable keys, and both
 * account-level helpers build on it. require_device_keys turns absence into an error for callers
 * that can't go on without keys, while device_fingerprint folds errors and absence into none.
 */
#include "account/device_keys.h"

#include <algorithm>

#include "crypto/base64url.h"
#include "crypto/sha256.h"

namespace tq::account {

std::string DeviceKeys::fingerprint() const { return crypto::sha256_hex(sign_public()); }

Result<std::optional<DeviceKeys>, AccountError> DeviceKeys::load(Keystore& keystore) {
  auto sign = keystore.get(kDeviceSignEntry);
  if (!sign.ok()) return make_err(AccountError::keystore(sign.error()));
  auto agree = keystore.get(kDeviceAgreeEntry);
  if (!agree.ok()) return make_err(AccountError::keystore(agree.error()));
  // One missing entry counts as no keys at all, which also covers a first-time store that stopped
  // after writing the signing seed.
  if (!sign->has_value() || !agree->has_value()) return std::optional<DeviceKeys>();
  // An entry that exists but is empty has size 0, so it is reported as corrupt, not as missing.
  if ((*sign)->size() != 32) return make_err(AccountError::state("device-sign is corrupt"));
  if ((*agree)->size() != 32) return make_err(AccountError::state("device-agree is corrupt"));
  return std::optional<DeviceKeys>(DeviceKeys{crypto::Ed25519SigningKey(crypto::Secret32((*sign)->view())),
                                              crypto::Secret32((*agree)->view())});
}

Status<AccountError> DeviceKeys::store(Keystore& keystore, const crypto::Secret32& sign_seed,
                                       const crypto::Secret32& agree_secret) {
  if (auto s = keystore.set(kDeviceSignEntry, sign_seed.view()); !s.ok()) {
    return make_err(AccountError::keystore(s.error()));
  }
  if (auto s = keystore.set(kDeviceAgreeEntry, agree_secret.view()); !s.ok()) {
    return make_err(AccountError::keystore(s.error()));
  }
  return {};
}

Result<DeviceKeys, AccountError> require_device_keys(Account& account) {
  TQ_ASSIGN_OR_RETURN(auto keys, DeviceKeys::load(*account.keystore));
  if (!keys) return make_err(AccountError::message("This computer is not enrolled. Sign in first."));
  return std::move(*keys);
}

std::optional<std::string> device_fingerprint(Account& account) {
  auto keys = DeviceKeys::load(*account.keystore);
  if (!keys.ok() || !keys->has_value()) return std::nullopt;
  return (*keys)->fingerprint();
}

bool contains_sign_pub(const std::vector<std::string>& list, const crypto::PublicKey32& sign_public) {
  // The comparison is on encoded text, so an item with trailing "=" does not match even if it
  // decodes to the same key.
  const std::string text = crypto::encode_base64url(sign_public);
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace tq::account
