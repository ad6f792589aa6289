// Where a project's backup lives and the account's index of backed-up
// projects: the keyed name a project is stored under (an HMAC of its id
// under a key of one vault key version and the account, so the service
// learns nothing of the project), the version a project's backup settled
// on, the latest snapshot number, reading and writing index entries (an
// entry is taken only when its project id gives the name it is stored
// under), trash marks in the index, a project folder's id and the check
// before a folder first joins a backup, and the deletion of a project's
// whole backup. Runs on the calling thread, blocking on the store; holds no
// lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/key_derivation.h"
#include "base/result.h"
#include "studio/backup_records.h"
#include "studio/backup_state.h"
#include "studio/backup_store.h"
#include "studio/project_meta.h"

namespace tq::studio {

inline constexpr std::string_view kCannotOpenBackupsYet =
    "This computer cannot open your backups yet. Sign in again from the TavelQuorn tray icon.";

// 32 lower-case hex digits: the first 16 bytes of the HMAC of the project id.
std::string project_keyed_name(const account::VaultKey& key, std::string_view account_id, std::string_view project_id);
// "studio/<keyed name>/".
std::string project_backup_prefix(const account::VaultKey& key, std::string_view account_id,
                                  std::string_view project_id);

// The newest key (highest version; the later of equal ones), or none.
const account::VaultKey* newest_vault_key(std::span<const account::VaultKey> keys);

struct ResolvedPrefix {
  std::string prefix;
  int32_t version = 0;
};
Result<ResolvedPrefix, std::string> resolve_project_prefix(const BackupStore& store,
                                                           std::span<const account::VaultKey> keys,
                                                           std::string_view account_id, std::string_view project_id,
                                                           const BackupState& state);

Result<uint64_t, std::string> latest_snapshot_number(const BackupStore& store, std::string_view prefix);

// The entry stored under `keyed_name`, refused unless one of the keys names
// its project id so.
Result<IndexEntry, std::string> open_named_index_entry(std::span<const account::VaultKey> keys,
                                                       std::string_view account_id, std::string_view keyed_name,
                                                       crypto::ByteView sealed);

struct BackupIndex {
  std::vector<IndexEntry> entries;  // ascending by project id
  size_t unreadable = 0;
};
Result<BackupIndex, std::string> load_backup_index(const BackupStore& store, std::span<const account::VaultKey> keys,
                                                   std::string_view account_id);

// Writes the project's entry. Its built and published versions never go
// down: those of an entry already there that are higher are kept.
Status<std::string> write_index_entry(const BackupStore& store, const account::VaultKey& key,
                                      std::string_view account_id, std::string_view prefix, const Meta& record,
                                      std::string_view kind);
// The entry written when there is none, or when the record was built or
// published later than the entry says; an entry this key cannot open is
// left as it is.
Status<std::string> ensure_index_entry(const BackupStore& store, const account::VaultKey& key,
                                       std::string_view account_id, std::string_view prefix, const Meta& record);
// A publish made on another computer, read from the project's entry into
// this copy's record when the entry's published version is the later one.
Status<std::string> adopt_index_publish(const BackupStore& store, const account::VaultKey& key,
                                        std::string_view account_id, std::string_view prefix,
                                        const std::filesystem::path& project);
Result<bool, std::string> set_index_trash_marks(const BackupStore& store, std::span<const account::VaultKey> keys,
                                                std::string_view account_id, std::string_view project_id,
                                                int64_t trashed, int64_t trash_changed);

Result<std::string, std::string> ensure_project_id(const BackupStore& store, std::span<const account::VaultKey> keys,
                                                   std::string_view account_id, const std::filesystem::path& project);
Result<std::optional<uint64_t>, std::string> find_unjoined_backup(const BackupStore& store,
                                                                  std::span<const account::VaultKey> keys,
                                                                  std::string_view account_id,
                                                                  const std::filesystem::path& project,
                                                                  std::string_view project_id);

// The page's records of backed-up projects, one per entry in order:
// {"id","name","slug","hasSite","kind","onThisComputer","trashed","trashChanged"}.
nlohmann::ordered_json page_backup_records(const std::vector<IndexEntry>& entries,
                                           const std::set<std::string>& ids_on_this_computer);

// The number of index entries removed, whether the store took them with the
// project's snapshots and blocks or on their own.
Result<size_t, std::string> delete_project_backup(const BackupStore& store, std::span<const account::VaultKey> keys,
                                                  std::string_view account_id, std::string_view project_id,
                                                  const std::optional<std::filesystem::path>& project);

}  // namespace tq::studio
