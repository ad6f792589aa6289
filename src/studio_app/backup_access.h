// What every backup operation of the studio begins with, in two steps: the
// backup store, which is the signed-in account as this computer knows it
// (account id, device id, vault keys, read from the account folder alone),
// and the backup service, whose opening fetches the account's roster and
// reads the head of its project stream (and the storage used and allowed),
// so that a failing account stops the work before a project is touched; and the account's list of backed-up
// projects. Touches the account folder and the network.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "studio/account_backup_store.h"
#include "studio/backup_push.h"
#include "studio_app/studio.h"

namespace tq::studio_app {


struct BackupAccess {
  std::unique_ptr<studio::AccountBackupStore> store;
  // The account's storage in use and its ceiling as the service's head
  // gave them when the access was opened.
  studio::StorageBudget budget;
  const studio::FilesSession& session() const { return store->session(); }
};

// Never touches the network: offline it still tells a computer that could
// open the account's backups from one that could not.
Result<studio::FilesAccount, std::string> open_backup_store(const Studio& studio);
Result<BackupAccess, std::string> open_backup_service(studio::FilesAccount store);
// Both steps, for the work that needs the service anyway.
Result<BackupAccess, std::string> open_backup_access(const Studio& studio);

// The ids in the project records of the sites root's folders (restore
// folders left out; the folder name need not be the slug, trashed
// projects count).
std::set<std::string> project_ids_on_this_computer(const std::filesystem::path& sites_root);

// {"backups": [...], "unreadable": n}.
Outcome list_backups(const Studio& studio, const BackupAccess& access);
Outcome list_backups(const Studio& studio);

// The folder on this computer holding the project id, none, or the
// refusal when several do and not exactly one is named by its slug.
Result<std::optional<std::filesystem::path>, std::string> find_local_copy(const std::filesystem::path& sites_root,
                                                                         std::string_view project_id);

}  // namespace tq::studio_app
