// The process-wide bookkeeping of running project backups: the projects
// whose backup was asked to stop and the (done, total) progress of each
// running one. Each has its own lock, held for one set or map operation and
// never while files are touched; no call holds both. Folder paths are
// compared component by component after lexical normalisation. Owns the two
// in-memory tables; touches no file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

namespace tq::studio {

struct BackupProgress {
  uint64_t done = 0;
  uint64_t total = 0;

  bool operator==(const BackupProgress&) const = default;
};

void request_backup_cancel(const std::filesystem::path& project);
bool backup_cancel_requested(const std::filesystem::path& project);
void record_backup_progress(const std::filesystem::path& project, uint64_t done, uint64_t total);
// (0, 0) when none is recorded.
BackupProgress backup_progress(const std::filesystem::path& project);
// Drops the project's cancel mark and progress.
void clear_backup_run(const std::filesystem::path& project);

// Held for the length of one backup round: its end clears the run, also
// when the round failed, so a stale cancel mark never stops the next one.
class BackupRunGuard {
 public:
  explicit BackupRunGuard(std::filesystem::path project) : project_(std::move(project)) {}
  ~BackupRunGuard() { clear_backup_run(project_); }
  BackupRunGuard(const BackupRunGuard&) = delete;
  BackupRunGuard& operator=(const BackupRunGuard&) = delete;

 private:
  std::filesystem::path project_;
};

}  // namespace tq::studio
