/*
 * Lets a backup run and the code watching it exchange word through two static tables keyed by
 * project folder. One side records progress and asks for the cancel mark, the other reads the
 * progress and sets the mark, and clear_backup_run wipes both. Each call passes its path through
 * run_key first, outside the lock.
 */
#include "studio/backup_runs.h"

#include <map>
#include <mutex>
#include <set>

namespace tq::studio {
namespace {

namespace fs = std::filesystem;

// "a/./b/" and "a/b" name one project.
fs::path run_key(const fs::path& project) {
  fs::path normal = project.lexically_normal();
  // Normalising keeps a trailing slash, so "a/b/" has no filename and is cut to "a/b", while a
  // bare root stays whole. Relative paths are not made absolute.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

struct CancelSet {
  std::mutex lock;
  std::set<fs::path> projects;
};

struct ProgressMap {
  std::mutex lock;
  std::map<fs::path, BackupProgress> projects;
};

CancelSet& cancel_set() {
  static CancelSet set;
  return set;
}

ProgressMap& progress_map() {
  static ProgressMap map;
  return map;
}

}  // namespace

void request_backup_cancel(const fs::path& project) {
  const fs::path key = run_key(project);
  CancelSet& set = cancel_set();
  std::lock_guard<std::mutex> hold(set.lock);
  set.projects.insert(key);
}

bool backup_cancel_requested(const fs::path& project) {
  const fs::path key = run_key(project);
  CancelSet& set = cancel_set();
  std::lock_guard<std::mutex> hold(set.lock);
  return set.projects.contains(key);
}

void record_backup_progress(const fs::path& project, uint64_t done, uint64_t total) {
  const fs::path key = run_key(project);
  ProgressMap& map = progress_map();
  std::lock_guard<std::mutex> hold(map.lock);
  map.projects[key] = BackupProgress{done, total};
}

BackupProgress backup_progress(const fs::path& project) {
  const fs::path key = run_key(project);
  ProgressMap& map = progress_map();
  std::lock_guard<std::mutex> hold(map.lock);
  const auto found = map.projects.find(key);
  // The value is copied out while the lock is held, since another thread may erase the entry
  // afterwards.
  return found == map.projects.end() ? BackupProgress{} : found->second;
}

void clear_backup_run(const fs::path& project) {
  const fs::path key = run_key(project);
  {
    // The inner braces release this lock before the progress lock is taken.
    CancelSet& set = cancel_set();
    std::lock_guard<std::mutex> hold(set.lock);
    set.projects.erase(key);
  }
  ProgressMap& map = progress_map();
  std::lock_guard<std::mutex> hold(map.lock);
  map.projects.erase(key);
}

}  // namespace tq::studio
