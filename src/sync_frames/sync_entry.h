// The rows of the signed sync logs: one entry of the account's personal log
// and one of a shared partition's log, read strictly from the service's
// JSON, the text each writer signs (lines joined by line feeds, the log's
// own ids first, supplied by the reader so that a row copied into another
// log fails its signature) and the entry hash that chains each entry to the
// one before it (SHA-256 of the signed text followed by the raw signature).
// Pure; touches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/bytes.h"
#include "crypto/sha256.h"

namespace tq::sync_frames {

struct SyncEntry {
  int64_t seq = 0;
  crypto::Digest32 prev_hash{};
  std::string kind;  // "ops" or "base"
  std::string blob_sha256;
  int64_t bytes = 0;
  int32_t key_version = 0;
  std::string author;  // device id
  int64_t roster_seq = 0;
  crypto::Digest32 roster_hash{};
  crypto::Bytes signature;
};

struct SharedEntry {
  int64_t seq = 0;
  crypto::Digest32 prev_hash{};
  std::string kind;
  std::string blob_sha256;
  int64_t bytes = 0;
  int32_t pk_version = 0;
  std::string author_account;
  std::string author_device;
  int64_t author_roster_seq = 0;
  int64_t org_seq = 0;
  crypto::Digest32 org_hash{};
  crypto::Bytes signature;
};

// None when a member is missing, of the wrong type or out of range, or a
// hash does not decode to 32 bytes; other members are ignored.
std::optional<SyncEntry> parse_sync_entry(const nlohmann::ordered_json& row);
std::optional<SharedEntry> parse_shared_entry(const nlohmann::ordered_json& row);

std::string sync_entry_signing_text(const SyncEntry& entry, std::string_view account_id);
crypto::Digest32 sync_entry_hash(const SyncEntry& entry, std::string_view account_id);

std::string shared_entry_signing_text(const SharedEntry& entry, std::string_view org_id, std::string_view partition_id);
crypto::Digest32 shared_entry_hash(const SharedEntry& entry, std::string_view org_id, std::string_view partition_id);

}  // namespace tq::sync_frames
