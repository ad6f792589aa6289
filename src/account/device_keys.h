// This computer's device keys, kept in the key store as "device-sign" (the
// 32-byte Ed25519 seed of its signing key) and "device-agree" (its 32-byte
// X25519 secret); a computer is enrolled when both exist. The device id
// (device fingerprint) is the lower-case hex SHA-256 of the public signing
// key: it names the device at the service, in the roster log, in
// account.json and in the X-TQ-Device header. Keys are wiped when dropped.
#pragma once

#include <optional>
#include <string>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"
#include "crypto/ed25519.h"

namespace tq::account {

inline constexpr std::string_view kDeviceSignEntry = "device-sign";
inline constexpr std::string_view kDeviceAgreeEntry = "device-agree";
inline constexpr std::string_view kRefreshTokenEntry = "refresh-token";

struct DeviceKeys {
  crypto::Ed25519SigningKey signing;
  crypto::Secret32 agree_secret;

  const crypto::PublicKey32& sign_public() const { return signing.public_key(); }
  crypto::PublicKey32 agree_public() const { return crypto::x25519_public(agree_secret); }
  // sha256_hex of the public signing key.
  std::string fingerprint() const;

  // None when either entry is missing; "device-sign is corrupt" /
  // "device-agree is corrupt" (State) for a value that is not 32 bytes.
  static Result<std::optional<DeviceKeys>, AccountError> load(Keystore& keystore);
  // Writes both entries (sign-in makes new keys with fresh random bytes).
  static Status<AccountError> store(Keystore& keystore, const crypto::Secret32& sign_seed,
                                    const crypto::Secret32& agree_secret);
};

// The device keys, or "This computer is not enrolled. Sign in first.".
Result<DeviceKeys, AccountError> require_device_keys(Account& account);

// The device id, or none when no keys are stored or they cannot be read.
std::optional<std::string> device_fingerprint(Account& account);

// Whether the list holds the key's base64url text exactly.
bool contains_sign_pub(const std::vector<std::string>& list, const crypto::PublicKey32& sign_public);

}  // namespace tq::account
