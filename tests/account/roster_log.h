// Hand-made roster logs for the tests: devices, vault key versions and the
// recovery signer of one account, and builders that sign each kind of entry
// the way the writing flows do.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "account/key_derivation.h"
#include "account/roster.h"
#include "crypto/sha256.h"

namespace tq::account::test {

// The id is the hex SHA-256 of the signing key, 64 characters, so it can't be chosen apart from
// the key. Fresh random keys give two devices in one test different ids.
struct TestDevice {
  crypto::Ed25519SigningKey signing{crypto::random_secret32()};
  crypto::Secret32 agree = crypto::random_secret32();
  std::string id() const { return crypto::sha256_hex(signing.public_key()); }
  DevicePayload payload() const { return DevicePayload{id(), signing.public_key(), crypto::x25519_public(agree), {}}; }
};

// A builder reads entries_ for the next seq and prev_hash but doesn't append. Push an entry before
// building the next, or both will claim the same place in the chain. A copy of the log keeps the
// same keys and can then diverge.
class RosterLog {
 public:
  explicit RosterLog(std::string account_id = "acct-1") : account_id_(std::move(account_id)) {
    vault_keys_[1] = crypto::random_secret32();
  }

  const std::string& account_id() const { return account_id_; }
  std::vector<RosterLogEntry>& entries() { return entries_; }
  const crypto::Ed25519SigningKey& recovery() const { return recovery_; }
  const crypto::Secret32& vault_key(int32_t version) { return vault_keys_.at(version); }
  std::map<int32_t, crypto::Secret32>& vault_keys() { return vault_keys_; }

  // The lambda holds this, so it must not outlive the log. It reads the keys when called, which
  // lets a test swap a key after an entry was signed with the old one.
  VaultAuthLookup lookup() const {
    return [this](int32_t version) -> std::optional<PublicKey32> {
      const auto it = vault_keys_.find(version);
      if (it == vault_keys_.end()) return std::nullopt;
      return vault_auth_pub(it->second);
    };
  }

  RosterLogEntry genesis(const TestDevice& device) {
    DevicePayload payload = device.payload();
    // TestDevice::payload() leaves the recovery key unset; genesis fills it in, and so fixes the
    // key that recover() signs with later.
    payload.recovery_key = recovery_.public_key();
    return sign("genesis", 1, device_payload_text(payload), vault_auth_signing_key(vault_keys_.at(1)), device.signing);
  }
  RosterLogEntry add(const TestDevice& author, const TestDevice& added, int32_t version) {
    return sign("add", version, device_payload_text(added.payload()), vault_auth_signing_key(vault_keys_.at(version)),
                author.signing);
  }
  RosterLogEntry remove(const TestDevice& author, const TestDevice& removed, int32_t version, int64_t sync_until = 0) {
    return sign("remove", version, remove_payload_text({removed.id(), sync_until}),
                vault_auth_signing_key(vault_keys_.at(version)), author.signing);
  }
  RosterLogEntry rotate(const TestDevice& author, int32_t new_version) {
    // A version that already has a key keeps it, because a new draw would break entries signed
    // with it before.
    if (vault_keys_.count(new_version) == 0) vault_keys_[new_version] = crypto::random_secret32();
    const auto& key = vault_keys_.at(new_version);
    return sign("rotate", new_version, rotate_payload_text({vault_key_fingerprint(key), vault_auth_pub(key)}),
                vault_auth_signing_key(key), author.signing);
  }
  RosterLogEntry recover(const TestDevice& device, int32_t version) {
    // The recovery key authorises here in place of a vault key, and the incoming device signs for
    // itself.
    return sign("recover", version, device_payload_text(device.payload()), recovery_, device.signing);
  }
  RosterLogEntry rejoin(const TestDevice& device, int32_t version) {
    return sign("rejoin", version, device_payload_text(device.payload()),
                vault_auth_signing_key(vault_keys_.at(version)), device.signing);
  }

  // Appends the entry (as made by a builder above, after the ones already in).
  void push(RosterLogEntry entry) { entries_.push_back(std::move(entry)); }

  Result<Roster, std::string> check(const std::optional<std::pair<int64_t, Digest32>>& seen = std::nullopt) const {
    return check_roster_history(account_id_, entries_, lookup(), seen);
  }

 private:
  RosterLogEntry sign(const char* kind, int32_t version, std::string payload,
                      const crypto::Ed25519SigningKey& authorising, const crypto::Ed25519SigningKey& device) {
    const int64_t seq = static_cast<int64_t>(entries_.size()) + 1;
    // The first entry links to an all-zero digest. With three entries in the log, the next gets
    // seq 4 and the hash of entry 3, bound to the account id.
    const Digest32 prev = entries_.empty() ? Digest32{} : roster_entry_hash(entries_.back(), account_id_);
    return sign_roster_entry(account_id_, seq, prev, kind, version, std::move(payload), authorising, device);
  }

  std::string account_id_;
  std::map<int32_t, crypto::Secret32> vault_keys_;
  crypto::Ed25519SigningKey recovery_{crypto::random_secret32()};
  std::vector<RosterLogEntry> entries_;
};

}  // namespace tq::account::test
