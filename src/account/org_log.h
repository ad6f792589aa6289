// An organisation's signed log and the state its replay gives. Every entry
// is signed by its author's vault authentication key and names the hash of
// the entry before it; a computer rebuilds the organisation (members and
// roles, shared partitions, grants, partition key versions, and the history
// of each account's access) only by replaying the log from its first entry,
// refusing it at the first entry that breaks a rule. Payloads are canonical:
// a payload must equal the text rebuilt from its fields byte for byte. Pure;
// touches nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/key_derivation.h"
#include "base/result.h"
#include "crypto/sha256.h"

namespace tq::account {

using crypto::Digest32;

struct OrgLogEntry {
  int64_t seq = 0;
  Digest32 prev_hash{};
  std::string kind;  // genesis, member, grant, partition, pk
  std::string author;  // account id (a ULID)
  int32_t author_key_version = 0;
  std::string payload;
  crypto::Bytes signature;
};

inline constexpr size_t kOrgPayloadLimit = 300;

// Context, org id, seq, prev_hash (base64url), kind, author,
// author_key_version, payload: one a line, none after the last.
std::string org_entry_signing_text(const OrgLogEntry& entry, std::string_view org_id);
// SHA-256 of the signed text followed by the signature.
Digest32 org_entry_hash(const OrgLogEntry& entry, std::string_view org_id);
// Signed with the vault key's authentication key; author_key_version is the
// vault key's version.
OrgLogEntry sign_org_entry(std::string_view org_id, int64_t seq, const Digest32& prev_hash, std::string kind,
                           std::string author, std::string payload, const VaultKey& vault_key);

// The append body: seq, prev_hash, kind, author_key_version, payload,
// signature and, when given, partition_name.
nlohmann::ordered_json org_entry_json(const OrgLogEntry& entry, const std::optional<std::string>& partition_name);
// The cached form: the same without partition_name, then author.
nlohmann::ordered_json org_entry_cache_json(const OrgLogEntry& entry);
std::optional<OrgLogEntry> parse_org_entry(const nlohmann::ordered_json& value);
// The "entries" array of a log answer (none: no entries), or "The server
// sent a malformed org log entry." for the first element that does not read.
Result<std::vector<OrgLogEntry>, std::string> collect_org_entries(const nlohmann::ordered_json& answer);

std::string genesis_entry_payload(std::string_view account, const Digest32& identity);
std::string member_entry_payload(std::string_view account, std::string_view role, const Digest32& identity);
std::string pk_entry_payload(std::string_view partition, int32_t pk_version, const Fingerprint16& fingerprint);

bool is_managing_role(std::string_view role);

struct OrgMember {
  std::string role;  // owner, admin, member, reader, removed
  Digest32 identity{};
  int32_t last_key_version = 0;
};

struct OrgPartition {
  std::string state;  // active, archived
  std::string creator;
  std::map<std::string, std::string> grants;  // account -> write or read
  int32_t pk_version = 0;
  std::optional<Fingerprint16> pk_fingerprint;
};

struct PartitionKeyRecord {
  int64_t seq = 0;
  int32_t pk_version = 0;
  Fingerprint16 fingerprint{};
};

struct OrgState {
  int64_t seq = 0;
  Digest32 head{};
  std::vector<Digest32> entry_hashes;
  std::map<std::string, OrgMember> members;
  std::map<std::string, OrgPartition> partitions;
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<int64_t, std::string>>> access_history;
  std::map<std::string, std::vector<PartitionKeyRecord>> partition_keys;
  std::map<std::string, std::vector<int64_t>> access_losses;
  std::map<std::pair<std::string, int32_t>, std::string> partition_key_authors;

  // None when not a member or removed.
  std::optional<std::string> member_role(std::string_view account) const;
  // "none", "read" or "write".
  std::string access_for(std::string_view partition, std::string_view account) const;
  std::string access_at(std::string_view partition, std::string_view account, int64_t position) const;
  std::optional<std::pair<int32_t, Fingerprint16>> partition_key_at(std::string_view partition,
                                                                   int64_t position) const;
  std::optional<std::string> partition_key_author(std::string_view partition, int32_t pk_version) const;
  size_t owner_count() const;
  // The pinned identity of the entry's author: a present member's, or for the
  // first entry the one its genesis payload names.
  std::optional<Digest32> author_identity(const OrgLogEntry& entry) const;
  bool key_outdated_at(std::string_view partition, int64_t position) const;
  bool needs_rekey(std::string_view partition) const;
};

// Applies one entry; a refusal (a sentence of the rules) leaves the state as
// it was. With check_signature the author's key must be given and verify.
Status<std::string> replay_org_log(OrgState& state, std::string_view org_id, const OrgLogEntry& entry,
                                   const std::optional<PublicKey32>& author_key, bool check_signature);

}  // namespace tq::account
