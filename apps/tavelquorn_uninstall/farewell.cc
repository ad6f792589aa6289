/*
 * Composes the closing message that tells the user which data the uninstall left on disk and how
 * to delete it. One pass over the stores gathers the lines to show and notes what kinds of data
 * were found, and those notes then choose the sentences that follow. The code only looks at the
 * file system and returns text; it neither deletes nor prints.
 */
#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "local_state/housekeeping_files.h"
#include "local_state/store_copies_beside.h"
#include "local_state/well_known_paths.h"
#include "steps.h"
#include "store/store_copies.h"

namespace tq::uninstall {
namespace {

// Does not follow links: a symbolic link to a folder is no folder here. A missing or unreadable
// path also gives false, without throwing.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The whole copies of the store a re-embed left beside it: the originals it
// kept, oldest first, and a copy an interrupted run was writing.
std::vector<fs::path> store_copies(const fs::path& store) {
  std::vector<fs::path> copies = daemon::kept_originals_of(store);
  if (is_folder(store::migration_path_of(store))) copies.push_back(store::migration_path_of(store));
  return copies;
}

}  // namespace

// `stores` must hold at least one path, because `front()` is read when nothing was found.
std::string farewell(const std::vector<fs::path>& stores) {
  std::string named;
  size_t data_directories = 0;
  bool copies_named = false;
  std::vector<fs::path> backups_named;
  for (const fs::path& store : stores) {
    if (is_folder(store)) {
      named += "Data directory: " + store.string() + "\n";
      ++data_directories;
    }
    const fs::path backups = daemon::backup_dir(store);
    // Should two stores have the same backup folder, it is named once.
    if (is_folder(backups) && std::find(backups_named.begin(), backups_named.end(), backups) == backups_named.end()) {
      named += "Daily backups: " + backups.string() + "\n";
      backups_named.push_back(backups);
      copies_named = true;
    }
    for (const fs::path& copy : store_copies(store)) {
      named += "A copy of the store a re-embed made: " + copy.string() + "\n";
      copies_named = true;
    }
  }
  std::string text = named.empty() ? "\nDone. No TavelQuorn data was found at " + stores.front().string() + ".\n"
                                   : "\nDone. " + named;
  const fs::path account = daemon::account_dir();
  if (is_folder(account)) {
    text += "Account folder (your account, this computer's keys and your saved keys): " + account.string() + "\n";
  }
  // Counts just the stores that exist themselves. If a store is gone but its backups remain, the
  // count is 0 and the paragraph on backups and copies stands alone.
  if (data_directories == 1) {
    text += "The data directory holds your memories, also those you forgot that were not yet purged from its files; "
            "it stays until you delete it (rm -r and its path).\n";
  } else if (data_directories > 1) {
    text += "Each data directory holds memories, also those you forgot that were not yet purged from its files; "
            "each stays until you delete it (rm -r and its path).\n";
  }
  if (copies_named) {
    text += "The backups and copies hold your memories, also those you forgot after they were made; each stays "
            "until you delete it (rm -r and its path).\n";
  }
  // The account folder is not part of `named`, so the text can say that no data was found and
  // still point to that folder; only the closing line on the vault is dropped.
  if (named.empty()) return text;
  return text + "The vault (segments, checkpoints, sidecar), the config file, and any local backup snapshots were "
                "left in place.\n";
}

}  // namespace tq::uninstall
