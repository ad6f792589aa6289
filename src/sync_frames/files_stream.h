// The account's project stream (the files stream under /v1/sync/files/):
// an append-only, hash-chained log of signed entries, each naming one
// sealed blob in the service's storage. The synced-keys pass writes and
// reads it here; other programs of the system (the studio's backups) write
// the same stream, so the entry form, its signed text and every check bind
// them all. The stream is read whole from entry 1 and every entry is
// verified (chain, size, author on the verified roster at its position, the
// roster hash, the signature, the hash the service recorded) before any is
// handed out. Touches the network (signed calls, storage transfers), the
// key store and account.json (the roster refresh).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "account/api_client.h"
#include "account/device_keys.h"
#include "account/roster.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"

namespace tq::sync_client {

// The largest blob an entry may name.
inline constexpr uint64_t kMaxProjectBlobBytes = uint64_t{64} << 20;

struct SyncIdentity {
  account::ApiClient client;
  std::string account_id;
  account::Roster roster;
  account::DeviceKeys device_keys;
};

struct ProjectEntry {
  int64_t seq = 0;
  crypto::Digest32 prev_hash{};
  std::string kind;
  std::string blob_sha256;
  int64_t bytes = 0;
  int32_t key_version = 0;
  std::string author;
  int64_t roster_seq = 0;
  crypto::Digest32 roster_hash{};
  std::string project_id;
  std::string op;
  std::string manifest_id;
  int64_t block_count = 0;
  int64_t block_bytes = 0;
  crypto::Bytes signature;
};

struct FetchedProjectEntry {
  ProjectEntry entry;
  crypto::Digest32 hash{};
  std::optional<std::string> url;
};

struct ProjectStreamHead {
  crypto::Digest32 head_hash{};
  int64_t head_seq = 0;
  bool enabled = false;
  bool writable = false;
  int64_t entries_since_base = 0;
  int64_t bytes_since_base = 0;
  uint64_t block_bytes_used = 0;
  uint64_t block_quota_bytes = 0;
};

struct StreamPosition {
  int64_t seq = 0;
  crypto::Digest32 hash{};
};

struct AppendOutcome {
  enum class Kind { kAppended, kConflict, kBlocksMissing };
  Kind kind = Kind::kAppended;
  StreamPosition appended;  // kAppended: the entry's seq and hash
};

// The account's client, id, freshly verified roster and device keys; this
// computer must be an active device of that roster.
Result<SyncIdentity, account::AccountError> load_sync_identity(account::Account& account);

Result<ProjectStreamHead, account::AccountError> project_stream_head(const SyncIdentity& identity);

// Stores the blob (unless the service has it) and appends one signed entry
// after `after` (the head when none).
Result<AppendOutcome, account::AccountError> post_project_entry(const SyncIdentity& identity, std::string_view kind,
                                                                std::string_view project_id, std::string_view op,
                                                                const std::optional<std::string>& manifest_id,
                                                                int64_t block_count, int64_t block_bytes,
                                                                crypto::ByteView blob,
                                                                const std::optional<StreamPosition>& after);

// PUT of the blob to a storage address with the service's headers.
Status<account::AccountError> upload_blob(std::string_view url, const nlohmann::ordered_json& headers,
                                          crypto::ByteView blob);

// Every entry, verified, from seq 1; nothing when any page fails.
Result<std::vector<FetchedProjectEntry>, account::AccountError> fetch_project_entries(const SyncIdentity& identity);

// The blob's bytes, none when storage does not have it; at most max_bytes.
Result<std::optional<crypto::Bytes>, account::AccountError> download_project_blob(std::string_view url,
                                                                                 uint64_t max_bytes);

std::string project_entry_signing_text(const ProjectEntry& entry, std::string_view account_id);
crypto::Digest32 project_entry_hash(const ProjectEntry& entry, std::string_view account_id);
Status<account::AccountError> check_project_entry_author(const ProjectEntry& entry, std::string_view account_id,
                                                         const account::Roster& roster);

}  // namespace tq::sync_client
