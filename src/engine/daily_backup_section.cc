// The daily backup's blocking body. The snapshot runs with the store's write
// side held under holder backup, so that a write call that gives up waiting
// can say who keeps the store; the last-backup record is written after the
// store is given back.
#include "backup/snapshot_writer.h"
#include "base/time.h"
#include "engine/blocking_sections.h"
#include "records/daemon_state.h"

namespace tq::engine {

tq::Result<DailyBackupDone, std::string> daily_backup_section(const std::filesystem::path& backup_folder,
                                                              SharedStore& shared, const PrepareBackupFolder& prepare) {
  auto key = prepare(backup_folder);
  if (!key.ok()) return make_err(key.error().to_string());

  EngineResult<backup::SnapshotOutcome> snapshot = [&] {
    HeldStoreGuard held = shared.blocking_write_as(HolderKind::backup());
    return held->backup_snapshot(backup_folder / "snapshots", *key, kDailyBackupsKept);
  }();
  if (!snapshot.ok()) return make_err(snapshot.error().to_string());

  DailyBackupDone done{snapshot->snapshot_id, snapshot->bytes_written, base::now_unix_ms()};
  records::LastBackup last{done.at_unix_ms, done.snapshot_id, done.bytes_written};
  if (auto written = records::write_last_backup(backup_folder, last); !written.ok())
    return make_err(written.error().message());
  return done;
}

}  // namespace tq::engine
