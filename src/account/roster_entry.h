// One entry of an account's roster log: its fields, the canonical text both
// its signatures cover, its hash (which the next entry names), its JSON
// form in request bodies and answers, and the payload of each kind, read
// strictly (a payload must equal the text rebuilt from its fields, byte for
// byte) and built canonically. Pure; touches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"

namespace tq::account {

using crypto::Digest32;
using crypto::PublicKey32;

struct RosterLogEntry {
  int64_t seq = 0;
  Digest32 prev_hash{};
  std::string kind;  // genesis, add, remove, rotate, recover, rejoin
  int32_t key_version = 0;
  std::string author;   // device id of the writer, 64 hex characters
  std::string payload;  // the kind's fields joined by single spaces
  crypto::Bytes auth_signature;
  crypto::Bytes device_signature;
};

// Context, account id, seq, prev_hash (base64url), kind, key_version,
// author, payload: one a line, no line feed after the last.
std::string roster_entry_signing_text(const RosterLogEntry& entry, std::string_view account_id);
// SHA-256 of the signed text, then the raw auth and device signatures.
Digest32 roster_entry_hash(const RosterLogEntry& entry, std::string_view account_id);

// An entry signed by the authorising key and the device key; the author is
// the device key's device id.
RosterLogEntry sign_roster_entry(std::string_view account_id, int64_t seq, const Digest32& prev_hash,
                                 std::string kind, int32_t key_version, std::string payload,
                                 const crypto::Ed25519SigningKey& authorising_key,
                                 const crypto::Ed25519SigningKey& device_key);

// Members in order: seq, prev_hash, kind, key_version, author, payload,
// auth_signature, device_signature.
nlohmann::ordered_json roster_entry_json(const RosterLogEntry& entry);
// None for a missing member, a wrong JSON type, a number out of range or a
// bad encoding; other members are ignored.
std::optional<RosterLogEntry> parse_roster_entry(const nlohmann::ordered_json& value);
// The entries in array order, or "The server sent a malformed roster log
// entry." for the first that does not read. Anything but an array (the
// service's answer without an "entries" member) is the empty log.
Result<std::vector<RosterLogEntry>, std::string> collect_roster_entries(const nlohmann::ordered_json& array);
// The log in the account service's answer to GET /v1/roster?after=0: its
// "entries" member through collect_roster_entries.
Result<std::vector<RosterLogEntry>, std::string> roster_entries_of_answer(const nlohmann::ordered_json& answer);

struct DevicePayload {
  std::string device_id;
  PublicKey32 sign_pub{};
  PublicKey32 agree_pub{};
  std::optional<PublicKey32> recovery_key;  // genesis only
};

// Three fields (four with the recovery key); the device id must be the
// lower-case hex SHA-256 of sign_pub.
std::optional<DevicePayload> parse_device_payload(std::string_view payload, bool with_recovery_key);
std::string device_payload_text(const DevicePayload& payload);

struct RemovePayload {
  std::string device_id;
  int64_t sync_until = 0;
};
std::optional<RemovePayload> parse_remove_payload(std::string_view payload);
std::string remove_payload_text(const RemovePayload& payload);

struct RotatePayload {
  std::array<uint8_t, 16> fingerprint{};
  PublicKey32 vault_auth_pub{};
};
std::optional<RotatePayload> parse_rotate_payload(std::string_view payload);
std::string rotate_payload_text(const RotatePayload& payload);

}  // namespace tq::account
