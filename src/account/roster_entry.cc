/*
 * Defines the exact bytes of a roster entry: the text that both signatures cover, the hash that
 * links entries, and the JSON and payload forms in which they travel. sign_roster_entry builds a
 * complete entry, while parse_roster_entry checks shape and encoding only; whether an entry is
 * allowed is decided when the log is replayed. Each payload form has a writer and a parser, and
 * the parser writes back what it read and compares, so one meaning has one accepted spelling. The
 * functions share no state, so they need no order of calls.
 */
#include "account/roster_entry.h"

#include <charconv>
#include <limits>

#include "account/labels.h"
#include "account/signed_text.h"
#include "account/wire_fields.h"
#include "crypto/base64url.h"

namespace tq::account {

namespace {

using crypto::decode_base64url;
using crypto::encode_base64url;

}  // namespace

// Neither signature is part of the text, as both are made over it. Changing the order or form of a
// line would make entries signed earlier fail to verify and give them other hashes.
std::string roster_entry_signing_text(const RosterLogEntry& entry, std::string_view account_id) {
  return join_lines({kRosterContext, account_id, std::to_string(entry.seq), encode_base64url(entry.prev_hash),
                     entry.kind, std::to_string(entry.key_version), entry.author, entry.payload});
}

Digest32 roster_entry_hash(const RosterLogEntry& entry, std::string_view account_id) {
  std::string bytes = roster_entry_signing_text(entry, account_id);
  // The hash also covers the raw signatures, so replacing one breaks the prev_hash of the next
  // entry. They are joined without lengths; replay lets in only 64 bytes each, which fixes the
  // boundary.
  bytes.append(reinterpret_cast<const char*>(entry.auth_signature.data()), entry.auth_signature.size());
  bytes.append(reinterpret_cast<const char*>(entry.device_signature.data()), entry.device_signature.size());
  return crypto::sha256_digest(crypto::bytes_of(bytes));
}

RosterLogEntry sign_roster_entry(std::string_view account_id, int64_t seq, const Digest32& prev_hash,
                                 std::string kind, int32_t key_version, std::string payload,
                                 const crypto::Ed25519SigningKey& authorising_key,
                                 const crypto::Ed25519SigningKey& device_key) {
  RosterLogEntry entry;
  entry.seq = seq;
  entry.prev_hash = prev_hash;
  entry.kind = std::move(kind);
  entry.key_version = key_version;
  entry.author = crypto::sha256_hex(device_key.public_key());
  entry.payload = std::move(payload);
  // The text is taken once every field it reads is set, the author included. Both keys sign the
  // same text; no roster rule is checked here.
  const std::string text = roster_entry_signing_text(entry, account_id);
  const auto auth = authorising_key.sign(crypto::bytes_of(text));
  const auto device = device_key.sign(crypto::bytes_of(text));
  entry.auth_signature.assign(auth.begin(), auth.end());
  entry.device_signature.assign(device.begin(), device.end());
  return entry;
}

nlohmann::ordered_json roster_entry_json(const RosterLogEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["seq"] = entry.seq;
  out["prev_hash"] = encode_base64url(entry.prev_hash);
  out["kind"] = entry.kind;
  out["key_version"] = entry.key_version;
  out["author"] = entry.author;
  out["payload"] = entry.payload;
  out["auth_signature"] = encode_base64url(entry.auth_signature);
  out["device_signature"] = encode_base64url(entry.device_signature);
  return out;
}

std::optional<RosterLogEntry> parse_roster_entry(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto seq = integer_member<int64_t>(value, "seq");
  const auto key_version = integer_member<int32_t>(value, "key_version");
  const auto prev_hash_text = text_member(value, "prev_hash");
  auto kind = text_member(value, "kind");
  auto author = text_member(value, "author");
  auto payload = text_member(value, "payload");
  const auto auth_text = text_member(value, "auth_signature");
  const auto device_text = text_member(value, "device_signature");
  if (!seq || !key_version || !prev_hash_text || !kind || !author || !payload || !auth_text || !device_text) {
    return std::nullopt;
  }
  const auto prev_hash = decode_exact<32>(*prev_hash_text);
  // Signatures may decode to other lengths here; replay refuses those that are not 64 bytes, while
  // prev_hash must be exactly 32 bytes already.
  auto auth = decode_base64url(*auth_text);
  auto device = decode_base64url(*device_text);
  if (!prev_hash || !auth || !device) return std::nullopt;
  return RosterLogEntry{*seq,          *prev_hash,         std::move(*kind), *key_version, std::move(*author),
                        std::move(*payload), std::move(*auth), std::move(*device)};
}

Result<std::vector<RosterLogEntry>, std::string> collect_roster_entries(const nlohmann::ordered_json& array) {
  std::vector<RosterLogEntry> entries;
  // Something other than an array gives an empty list, not an error. A log that comes out empty
  // this way is then refused by check_roster_history if a head was seen before.
  if (!array.is_array()) return entries;
  entries.reserve(array.size());
  for (const auto& element : array) {
    auto entry = parse_roster_entry(element);
    if (!entry) return make_err(std::string("The server sent a malformed roster log entry."));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::vector<RosterLogEntry>, std::string> roster_entries_of_answer(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return std::vector<RosterLogEntry>();
  const auto entries = answer.find("entries");
  if (entries == answer.end()) return std::vector<RosterLogEntry>();
  return collect_roster_entries(*entries);
}

std::optional<DevicePayload> parse_device_payload(std::string_view payload, bool with_recovery_key) {
  const auto fields = split_spaces(payload);
  if (fields.size() != (with_recovery_key ? 4u : 3u)) return std::nullopt;
  DevicePayload out;
  out.device_id = std::string(fields[0]);
  const auto sign = decode_exact<32>(fields[1]);
  const auto agree = decode_exact<32>(fields[2]);
  if (!sign || !agree) return std::nullopt;
  out.sign_pub = *sign;
  out.agree_pub = *agree;
  if (with_recovery_key) {
    out.recovery_key = decode_exact<32>(fields[3]);
    if (!out.recovery_key) return std::nullopt;
  }
  // The device id must be the hex SHA-256 of the signing key, so a payload cannot pair a known id
  // with another key.
  if (crypto::sha256_hex(out.sign_pub) != out.device_id) return std::nullopt;
  if (device_payload_text(out) != payload) return std::nullopt;
  return out;
}

std::string device_payload_text(const DevicePayload& payload) {
  std::string out = payload.device_id + " " + encode_base64url(payload.sign_pub) + " " + encode_base64url(payload.agree_pub);
  if (payload.recovery_key) out += " " + encode_base64url(*payload.recovery_key);
  return out;
}

std::optional<RemovePayload> parse_remove_payload(std::string_view payload) {
  const size_t space = payload.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view number = payload.substr(space + 1);
  // An optional sign, then decimal digits only.
  std::string_view digits = number;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  // from_chars takes a minus but no plus, so a plus is stepped over. number is not empty here,
  // because digits is not.
  const char* begin = number.data() + (number.front() == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, number.data() + number.size(), value);
  // A number above the int64 range sets ec, and "-5" parses but is refused as negative.
  if (ec != std::errc() || end != number.data() + number.size() || value < 0) return std::nullopt;
  RemovePayload out{std::string(payload.substr(0, space)), value};
  // Values that parse but are written otherwise fall here: "+5" and "007" would be written back as
  // "5" and "7", and "-0" as "0".
  if (out.device_id.size() != 64 || remove_payload_text(out) != payload) return std::nullopt;
  return out;
}

std::string remove_payload_text(const RemovePayload& payload) {
  return payload.device_id + " " + std::to_string(payload.sync_until);
}

std::optional<RotatePayload> parse_rotate_payload(std::string_view payload) {
  const auto fields = split_spaces(payload);
  if (fields.size() != 2) return std::nullopt;
  const auto fingerprint = decode_exact<16>(fields[0]);
  const auto auth = decode_exact<32>(fields[1]);
  if (!fingerprint || !auth) return std::nullopt;
  RotatePayload out{*fingerprint, *auth};
  if (rotate_payload_text(out) != payload) return std::nullopt;
  return out;
}

// parse_rotate_payload compares its input with this text, so the writer and the parser must change
// together.
std::string rotate_payload_text(const RotatePayload& payload) {
  return encode_base64url(payload.fingerprint) + " " + encode_base64url(payload.vault_auth_pub);
}

}  // namespace tq::account
