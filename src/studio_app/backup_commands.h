// The page's backup commands: one backup run of a project now, the list of
// the account's backups, deleting a project's backup, restoring one onto
// this computer, forgetting a project's backup notes, stopping and watching
// a running backup, and the automatic-backup switch. Work on one project
// excludes other work on it through the studio's claims only. Touches the
// project folders, the account folder and the network.
#pragma once

#include "studio_app/studio.h"

namespace tq::studio_app {

inline constexpr std::string_view kBackupOff =
    "Backup is turned off, so nothing was saved. Turn it on in the sidebar.";
inline constexpr std::string_view kNotAProject = "This folder is not a Studio project.";
inline constexpr std::string_view kNotABackupId = "That is not a backup id.";

Outcome run_backup_sync(Studio& studio, const Json& args);
Outcome run_backup_restore(Studio& studio, const Json& args);
Outcome reset_backup_command(Studio& studio, const Json& args);

Outcome backup_sync_command(Studio& studio, const Json& args);
Outcome backup_list_command(Studio& studio, const Json& args);
Outcome backup_delete_command(Studio& studio, const Json& args);
Outcome backup_restore_command(Studio& studio, const Json& args);
Outcome backup_restart_command(Studio& studio, const Json& args);
Outcome backup_cancel_command(Studio& studio, const Json& args);
Outcome backup_status_command(Studio& studio, const Json& args);
Outcome backup_auto_command(Studio& studio, const Json& args);
Outcome backup_set_all_command(Studio& studio, const Json& args);

// The folder a backup question is about: the restore folder of a project
// id, else the slug's project folder, else none.
std::optional<std::filesystem::path> backup_target_folder(const Studio& studio, const Json& args);

}  // namespace tq::studio_app
