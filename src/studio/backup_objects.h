// The names of a project's backup objects under its prefix
// ("studio/<keyed name>/"), the listing of everything the backup holds, the
// put that is tried three times, the loading of one snapshot manifest, and
// the count a push warns with before it deletes saved files. Touches the
// backup store only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/key_derivation.h"
#include "base/result.h"
#include "studio/backup_records.h"
#include "studio/backup_store.h"

namespace tq::studio {

inline constexpr uint64_t kManifestReadLimit = 67108864;
inline constexpr uint64_t kIndexReadLimit = 1048576;

inline constexpr std::string_view kBackupPartMissing =
    "Part of this backup is missing from your account. It will be tried again. If it keeps happening, check your "
    "TavelQuorn account.";

// prefix + "blocks/" + id.
std::string prefix_block_name(std::string_view prefix, std::string_view block_id);
// prefix + "snapshots/" + n (at least 12 digits) + ".manifest".
std::string snapshot_manifest_name(std::string_view prefix, uint64_t snapshot);
// "studio/_index/" + the keyed name inside the prefix.
std::string prefix_index_name(std::string_view prefix);

// Every snapshot name, then every block name, under the prefix.
Result<std::vector<std::string>, std::string> list_project_backup_objects(const BackupStore& store,
                                                                          std::string_view prefix);

// Members of `a` that `b` lacks.
size_t count_saved_missing(const std::set<std::string>& a, const std::set<std::string>& b);

using RetryWait = std::function<void(std::chrono::milliseconds)>;
// Sleeps on the calling thread.
void sleep_for_retry(std::chrono::milliseconds wait);

// put, then after a failure 600 ms and again, then 1,200 ms and a last
// time; the last answer is the result.
Result<bool, std::string> put_with_retry(const BackupStore& store, std::string_view name, const crypto::Bytes& bytes,
                                         const RetryWait& wait = sleep_for_retry);
Result<bool, std::string> put_manifest_with_retry(const BackupStore& store, std::string_view name,
                                                  const crypto::Bytes& bytes, const std::vector<std::string>& blocks,
                                                  const RetryWait& wait = sleep_for_retry);

struct LoadedSnapshot {
  Manifest manifest;
  std::string sealed_sha256;  // of the sealed object as stored
  uint32_t key_version = 0;
};

// Snapshot n of the project, opened and checked; a key version below
// `key_floor` is refused before anything is opened.
Result<LoadedSnapshot, std::string> load_snapshot_manifest(const BackupStore& store,
                                                           std::span<const account::VaultKey> keys,
                                                           std::string_view account_id, std::string_view project_id,
                                                           std::string_view prefix, uint64_t snapshot,
                                                           int32_t key_floor);

}  // namespace tq::studio
