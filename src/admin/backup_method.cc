// tavelquorn/backup_snapshot: one encrypted snapshot into a folder the
// caller names, with the key file it names, while the daemon runs.
#include <sodium.h>

#include <system_error>

#include "admin/admin_verbs.h"
#include "admin/backup_key_file.h"
#include "backup/snapshot_writer.h"
#include "catalogue/admin_records.h"
#include "catalogue/record_json.h"
#include "handlers/arg_checks.h"
#include "mcp/limits.h"

namespace tq::admin {
namespace {

// The destination as the snapshot will be written to it: the checks run on
// the path as given and again on its canonical form (links in the folders
// above resolved), and a link as the last component is refused, so the
// snapshot lands where the checks looked.
RpcResult<std::filesystem::path> checked_destination(const AdminCall& call, const std::filesystem::path& dest) {
  const auto& store_dir = call.server.store_dir;
  const auto& backup_dir = call.server.backup_dir_override;
  if (auto refused = handlers::check_backup_destination(dest, store_dir, backup_dir)) {
    return make_err(invalid_params(*refused));
  }
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(dest, ec))) {
    return make_err(invalid_params(
        "the backup destination is a symbolic link. next: pass the path of the folder itself."));
  }
  const std::filesystem::path canonical = handlers::canonicalize_lenient(dest);
  if (auto refused = handlers::check_backup_destination(canonical, store_dir, backup_dir)) {
    return make_err(invalid_params(*refused));
  }
  return canonical;
}

}  // namespace

RpcResult<Json> backup_snapshot(AdminCall& call, const Params& params) {
  TQ_ASSIGN_OR_RETURN(mcp::CallPermit permit, mcp::try_acquire_call_permit(call.server));
  if (!params) return make_err(invalid_params("backup_snapshot requires dest and key_file"));
  TQ_ASSIGN_OR_RETURN(auto p, read_params<catalogue::BackupSnapshotAdminParams>("backup_snapshot", *params));
  TQ_ASSIGN_OR_RETURN(std::filesystem::path dest, checked_destination(call, p.dest));
  TQ_TRY(call.require_store());
  call.diag("admin backup_snapshot: dest=" + p.dest + " retain=" + std::to_string(p.retain));

  auto key = read_admin_key_file(p.key_file);
  if (!key.ok()) return make_err(store_error(key.error()));
  EngineResult<backup::SnapshotOutcome> written = [&] {
    engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::backup());
    return guard->backup_snapshot(dest, *key, p.retain);
  }();
  sodium_memzero(key->data(), key->size());

  if (!written.ok()) {
    RpcError error = store_error(written.error());
    call.diag("admin backup_snapshot -> error: " + debug_text(error));
    return make_err(std::move(error));
  }
  const backup::SnapshotOutcome& s = *written;
  std::string line = "admin backup_snapshot -> ok: snapshot " + s.snapshot_id + " (" +
                     std::to_string(s.blobs_written) + " written, " + std::to_string(s.blobs_reused) + " reused)";
  if (s.contains_unrestorable_compaction_output) {
    line += "; WARNING: this snapshot includes a compacted segment and cannot be restored by this build's restore "
            "path (see backup's own module doc comment)";
  }
  call.diag(line);
  return catalogue::to_json(catalogue::BackupSnapshotAdminResult{
      s.snapshot_id, s.blobs_written, s.blobs_reused, s.bytes_written, s.pruned_snapshots, s.blobs_garbage_collected,
      s.contains_unrestorable_compaction_output});
}

}  // namespace tq::admin
