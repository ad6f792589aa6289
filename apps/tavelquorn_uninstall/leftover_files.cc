#include <algorithm>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "backup/snapshot_seen.h"
#include "local_state/well_known_paths.h"
#include "platform/file_lock.h"
#include "platform/identity.h"
#include "platform/local_endpoint.h"
#include "platform/runtime_record.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"
#include "steps.h"
#include "store/store_lock.h"

namespace tq::uninstall {
namespace {

// The folder the studio makes for a person's sites when none is set.
constexpr char kDefaultSitesFolder[] = "TavelQuorn Sites";

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes `path` whole (a link as a link) when it is there.
void remove_made_folder(const fs::path& path, std::ostream& out) {
  if (!exists_here(path)) return;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    out << "  couldn't remove " << path.string() << ": " << ec.message() << "\n";
  } else {
    out << "  removed " << path.string() << ".\n";
  }
}

// Removes `folder` when nothing is left in it.
void remove_if_empty(const fs::path& folder, std::ostream& out) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(folder, ec)) || !fs::is_directory(folder, ec) || !fs::is_empty(folder, ec)) {
    return;
  }
  if (fs::remove(folder, ec)) out << "  removed the empty " << folder.string() << ".\n";
}

// The tray's web views keep their caches and storage under its program's
// name, as WebKit does for a program that names no folder of its own.
void remove_tray_web_data(std::ostream& out) {
  if (auto cache = platform::user_cache_dir()) remove_made_folder(*cache / "tavelquorn_tray", out);
  if (auto data = platform::local_app_data_dir()) remove_made_folder(*data / "tavelquorn_tray", out);
}

// The store's socket and the lock file its listener holds, which live
// beside the store's runtime folder; both stay while a listener holds the
// lock (a daemon an AI client started again after the stop).
void remove_endpoint_files(const fs::path& base, const fs::path& canonical_store, std::ostream& out) {
  const fs::path socket = platform::endpoint_path(base, platform::current_user_id_text(), canonical_store.native());
  const fs::path lock_file = platform::endpoint_lock_path(socket);
  if (!exists_here(lock_file)) return;
  auto lock = platform::try_lock_file(lock_file, platform::LockFileOpen::kExisting);
  if (!lock.ok() || !lock.value()) {
    out << "  a daemon listens again; left " << lock_file.string() << ".\n";
    return;
  }
  remove_made_folder(socket, out);
  remove_made_folder(lock_file, out);
}

// The store's runtime folder (its locks, the daemon stopped before this
// step) and endpoint, in the runtime folder its daemon last used, in the
// one this program gets and in the temporary folder's one that a program
// without a session's falls back to (a daemon before may have used either),
// the tray's icons, and the product folders once empty; another store's
// daemon keeps its own. Then the store's record of where its runtime folder
// is, unless a daemon holds the store again.
void remove_runtime_files(const fs::path& store_dir, std::ostream& out) {
  std::vector<fs::path> bases;
  const auto canonical = platform::canonical_path(store_dir);
  if (canonical.ok()) {
    if (auto base = platform::store_runtime_base(canonical.value()); base.ok()) bases.push_back(base.value());
  }
  auto user_runtime = platform::user_runtime_dir();
  if (user_runtime.ok()) {
    remove_made_folder(platform::product_runtime_dir(user_runtime.value()) / "tray-icon", out);
    if (bases.empty() || bases.front() != user_runtime.value()) bases.push_back(user_runtime.value());
  }
  // The temporary folder's one is looked into only when it is the private
  // folder the runtime would use (every user shares the temporary folder)
  // and this store left something there: the person's other programs may
  // be using it.
  const fs::path fallback = platform::fallback_runtime_dir();
  const bool in_fallback = canonical.ok() && platform::check_private_dir(fallback).ok() &&
                           std::find(bases.begin(), bases.end(), fallback) == bases.end() &&
                           (exists_here(platform::store_runtime_dir(fallback, canonical.value().native())) ||
                            exists_here(platform::endpoint_lock_path(platform::endpoint_path(
                                fallback, platform::current_user_id_text(), canonical.value().native()))));
  if (in_fallback) bases.push_back(fallback);
  for (const fs::path& base : bases) {
    if (canonical.ok()) {
      remove_made_folder(platform::store_runtime_dir(base, canonical.value().native()), out);
      remove_endpoint_files(base, canonical.value(), out);
    }
    remove_if_empty(platform::product_runtime_dir(base), out);
  }
  if (in_fallback) remove_if_empty(fallback, out);
  const fs::path record = store_dir / platform::kRuntimeRecordName;
  if (exists_here(record) && !store::is_store_locked(store_dir, store::FileSystem::real())) {
    remove_made_folder(record, out);
  }
}

// The studio's lock, unless a studio holds it now.
void remove_studio_lock(std::ostream& out) {
  const fs::path folder = daemon::studio_dir();
  const fs::path lock_file = folder / daemon::kStudioLockFile;
  if (exists_here(lock_file)) {
    auto lock = platform::try_lock_instance_file(lock_file);
    if (lock.ok() && lock->state == platform::InstanceLock::State::kBusy) {
      out << "  the studio is running; left " << lock_file.string() << " (quit the studio first to remove it).\n";
      return;
    }
    remove_made_folder(lock_file, out);
  }
  remove_made_folder(folder / daemon::kStudioRaiseFile, out);
  remove_if_empty(folder, out);
}

}  // namespace

void remove_leftovers_step(const std::vector<fs::path>& stores, std::ostream& out) {
  std::ostringstream said;
  remove_tray_web_data(said);
  for (const fs::path& store_dir : stores) remove_runtime_files(store_dir, said);
  remove_studio_lock(said);
  // What this computer wrote to each backup destination, kept to notice
  // one rolled back; nothing of the person's is in it.
  if (auto seen = backup::snapshot_records_folder()) remove_made_folder(*seen, said);
  // The sites folder is the person's once it holds anything.
  if (auto home = platform::home_dir()) remove_if_empty(*home / kDefaultSitesFolder, said);
  out << (said.str().empty() ? std::string("  none found; nothing to remove.\n") : said.str());
}

}  // namespace tq::uninstall
