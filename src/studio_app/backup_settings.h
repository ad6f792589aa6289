// The automatic-backup switch and the status the page shows for it:
// `studio_backup.json` in the account folder ("on" and "lastOk", other
// keys kept), read forgivingly (no file means on, a damaged one off) and
// written under one process-wide lock through a temporary file and a
// rename; and the status object {"on","code","lastOk","waiting","problem"}:
// the names of the projects not yet backed up at their current state and
// why the last pass could not save them. Touches `studio_backup.json` only.
#pragma once

#include <filesystem>

#include "studio_app/studio.h"

namespace tq::studio_app {

Json read_backup_settings(const std::filesystem::path& account_folder);
bool backup_auto_on(const std::filesystem::path& account_folder);
Status<std::string> write_backup_setting(const std::filesystem::path& account_folder, std::string_view key,
                                         const Json& value);
Json backup_auto_status(const Studio& studio);

}  // namespace tq::studio_app
