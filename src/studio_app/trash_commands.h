// The studio's trash: moving a project into it, the list of trashed
// projects (this computer's and those only the account's backup knows),
// restoring, and the final deletion (its backup first, then its site, last
// its folder, moved into `_deleted` under a name that is never taken
// twice); and bringing this computer's trash marks and the backup index's
// into step. Touches the project folders, the account and the site service.
#pragma once

#include "studio_app/studio.h"

namespace tq::studio_app {

Outcome project_trash_command(Studio& studio, const Json& args);
Outcome trash_list_command(Studio& studio, const Json& args);
Outcome trash_restore_command(Studio& studio, const Json& args);
Outcome trash_purge_command(Studio& studio, const Json& args);
Outcome trash_empty_command(Studio& studio, const Json& args);

Outcome purge_trashed_project(Studio& studio, std::string_view slug);
Outcome purge_backup_only_project(Studio& studio, std::string_view id);

// Moves the project folder to `_deleted/<slug>-<seconds>`, or with ".<n>"
// after it when that name is taken; never replaces anything.
Result<std::filesystem::path, std::string> move_to_deleted(const std::filesystem::path& sites_root,
                                                           std::string_view slug, int64_t now);

enum class Exchange { kUnchanged = 0, kChanged = 1, kFailed = 2 };
Exchange exchange_trash_marks(Studio& studio);

}  // namespace tq::studio_app
