// Restoring a project that exists only in the account's backup: a free
// folder name under the sites root, the project built in a temporary
// ".restoring-<id>" folder beside the others, the latest snapshot pulled
// into it, and only then a rename into place that never replaces anything
// (a folder that appeared under the chosen name meanwhile, empty or not,
// stays as it is and the restore fails). A failed restore removes exactly
// the temporary folder it made, from the sites root's descriptor. Runs on
// the calling thread; touches the sites root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "account/key_derivation.h"
#include "studio/backup_pull.h"
#include "studio/backup_store.h"
#include "studio/project_meta.h"

namespace tq::studio {

struct RestoredProject {
  std::string folder_name;
  PullReport report;
};

Result<RestoredProject, std::string> restore_project_from_backup(const BackupStore& store,
                                                                 std::span<const account::VaultKey> keys,
                                                                 std::string_view account_id,
                                                                 const std::filesystem::path& sites_root,
                                                                 std::string_view project_id, int64_t now);

// Reads the folder's backup.json, clamps the clock and pulls.
PullOutcome pull_into_folder(const BackupStore& store, std::span<const account::VaultKey> keys,
                             std::string_view account_id, const std::filesystem::path& folder, const Meta& record,
                             int64_t now);

}  // namespace tq::studio
