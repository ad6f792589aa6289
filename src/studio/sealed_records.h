// Snapshot manifests ("TSM1") and backup index entries ("TSI1") as sealed
// objects, the checks every snapshot passes before it is sealed and after it
// is opened, and the names the objects are stored under. A manifest is bound
// to its project id and snapshot number, an index entry to its keyed name:
// neither opens when asked for under another. Pure functions of their
// arguments and the random source; derived keys are wiped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "studio/backup_records.h"
#include "studio/sealed_object.h"

namespace tq::studio {

inline constexpr size_t kMaxManifestBytes = 33554432;
inline constexpr size_t kMaxIndexEntryBytes = 1048576;
inline constexpr uint64_t kMaxSnapshotFileBytes = 2147483648;

// Nothing, or the first problem: too many files, an unsafe or colliding
// path, a file too big, a wrong block count, a bad block id or hash, or a
// file where another path needs a folder.
Status<std::string> check_snapshot(const Manifest& manifest);

Result<Bytes, std::string> seal_manifest(const account::VaultKey& key, std::string_view account_id,
                                         const Manifest& manifest);
// The manifest of exactly this project and snapshot, checked.
Result<Manifest, std::string> open_manifest(std::span<const account::VaultKey> keys, std::string_view account_id,
                                            std::string_view project_id, uint64_t snapshot, ByteView sealed);

Result<Bytes, std::string> seal_index_entry(const account::VaultKey& key, std::string_view account_id,
                                            std::string_view keyed_name, const IndexEntry& entry);
// The entry stored under `keyed_name` (the part after "studio/_index/").
Result<IndexEntry, std::string> open_index_entry(std::span<const account::VaultKey> keys,
                                                 std::string_view account_id, std::string_view keyed_name,
                                                 ByteView sealed);

// "studio/_index/<keyed name>".
std::string index_object_name(std::string_view keyed_name);
// "studio/<keyed name>/snapshots/<n, at least 12 digits>.manifest".
std::string manifest_object_name(std::string_view keyed_name, uint64_t snapshot);
// "studio/<keyed name>/blocks/<block id>".
std::string block_object_name(std::string_view keyed_name, std::string_view block_id);

}  // namespace tq::studio
