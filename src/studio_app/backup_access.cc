/*
 * Opens the signed-in account's backups and matches them against the project folders on this
 * computer. The store from open_backup_store is moved into open_backup_service, which connects a
 * session, hands it to a heap-held AccountBackupStore and reads the stream head for the storage
 * budget. A failure at any step returns its text and ends the opening there. The two folder scans
 * share one habit: they go by the id in the project record, not by the folder name, and treat an
 * unreadable root as an empty one.
 */
#include "studio_app/backup_access.h"

#include <system_error>

#include "studio/backup_index.h"
#include "studio/project_meta.h"
#include "studio/project_stream.h"

namespace tq::studio_app {

Result<studio::FilesAccount, std::string> open_backup_store(const Studio& studio) {
  auto account = account::Account::open(studio.env().account_folder);
  if (!account.ok()) return make_err(account.error().display());
  auto files = studio::open_files_account(std::move(account).value());
  if (!files.ok()) return make_err(files.error().display());
  return std::move(files).value();
}

Result<BackupAccess, std::string> open_backup_service(studio::FilesAccount store) {
  auto session = studio::connect_files_session(std::move(store));
  if (!session.ok()) return make_err(session.error().display());
  auto backups = std::make_unique<studio::AccountBackupStore>(std::move(session).value());
  auto head = studio::project_stream_head(backups->session());
  if (!head.ok()) return make_err(head.error().display());
  studio::StorageBudget budget;
  budget.used_bytes = head->block_bytes_used;
  budget.ceiling_bytes = head->block_quota_bytes;
  return BackupAccess{std::move(backups), budget};
}

Result<BackupAccess, std::string> open_backup_access(const Studio& studio) {
  TQ_ASSIGN_OR_RETURN(studio::FilesAccount store, open_backup_store(studio));
  return open_backup_service(std::move(store));
}

std::set<std::string> project_ids_on_this_computer(const std::filesystem::path& sites_root) {
  std::set<std::string> ids;
  std::error_code ec;
  // With the error code passed in, a missing or unreadable root gives an empty set instead of an
  // exception, and a failed step ends the scan with the ids found so far.
  for (std::filesystem::directory_iterator it(sites_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".restoring-")) continue;
    const auto meta = studio::read_project_meta(it->path());
    if (meta && !meta->id.empty()) ids.insert(meta->id);
  }
  return ids;
}

Outcome list_backups(const Studio& studio, const BackupAccess& access) {
  const studio::FilesSession& session = access.session();
  TQ_ASSIGN_OR_RETURN(const studio::BackupIndex index,
                      studio::load_backup_index(*access.store, session.vault_keys, session.account_id));
  Json data = Json::object();
  data["backups"] = studio::page_backup_records(index.entries, project_ids_on_this_computer(studio.sites_root()));
  // A caller that draws a conclusion from an id missing in the list must look at this count first,
  // since an entry that could not be read may be the one it seeks.
  data["unreadable"] = index.unreadable;
  return data;
}

Outcome list_backups(const Studio& studio) {
  TQ_ASSIGN_OR_RETURN(const BackupAccess access, open_backup_access(studio));
  return list_backups(studio, access);
}

Result<std::optional<std::filesystem::path>, std::string> find_local_copy(const std::filesystem::path& sites_root,
                                                                         std::string_view project_id) {
  struct Match {
    std::filesystem::path folder;
    bool named_by_slug = false;
  };
  std::vector<Match> matches;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sites_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".restoring-")) continue;
    const auto meta = studio::read_project_meta(it->path());
    if (meta && meta->id == project_id) matches.push_back(Match{it->path(), name == meta->slug});
  }
  if (matches.empty()) return std::optional<std::filesystem::path>();
  if (matches.size() == 1) return std::optional<std::filesystem::path>(matches.front().folder);
  // Several folders share the id, as after copying one by hand. With "shop" and "shop copy" both
  // recording the slug "shop", only the first is named by its slug, so it wins. None or two such
  // folders is a refusal that lists them all. The pointer stays valid because matches no longer
  // changes.
  const Match* only = nullptr;
  size_t named = 0;
  for (const Match& m : matches) {
    if (m.named_by_slug) {
      only = &m;
      ++named;
    }
  }
  if (named == 1) return std::optional<std::filesystem::path>(only->folder);
  std::string names;
  for (const Match& m : matches) names += (names.empty() ? "" : ", ") + m.folder.filename().string();
  return make_err("More than one folder on this computer is a copy of this project (" + names +
                  "). Move or delete the one you do not use, then try again.");
}

}  // namespace tq::studio_app
