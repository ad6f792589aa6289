#include "daemon_snapshot.h"

#include "catalogue/admin_records.h"
#include "catalogue/record_decode.h"
#include "catalogue/record_json.h"

namespace tq::backup_tool {

namespace fs = std::filesystem;

namespace {

clients::MaintenanceSessionConfig backup_session(const std::string& dest) {
  clients::MaintenanceSessionConfig config;
  config.client_name = "tavelquorn-internal";
  config.identity_deadline = std::chrono::seconds(30);
  config.request_deadline = std::chrono::seconds(300);
  config.operation_kind = "destructive/administrative operation";
  config.identity_timeout_text =
      "the resident daemon's store-identity check did not complete within {deadline}; nothing was sent, so no vault "
      "content was touched";
  config.request_timeout_text =
      "the backup_snapshot request did not complete within {deadline} after store identity was already confirmed; "
      "the daemon may or may not have finished it; check `tavelquorn_backup list --dest " +
      dest + "` rather than assuming either outcome";
  return config;
}

}  // namespace

Result<backup::SnapshotOutcome, std::string> read_snapshot_answer(const clients::Json& answer) {
  auto decoded = catalogue::decode_record<catalogue::BackupSnapshotAdminResult>(answer);
  if (!decoded.ok()) return make_err("couldn't parse the daemon's backup_snapshot result: " + decoded.error().text);
  const catalogue::BackupSnapshotAdminResult& r = *decoded;
  return backup::SnapshotOutcome{r.snapshot_id,      r.blobs_written,           r.blobs_reused, r.bytes_written,
                                 r.pruned_snapshots, r.blobs_garbage_collected, r.contains_unrestorable_compaction_output};
}

DaemonSnapshot backup_snapshot_with_deadline(const fs::path& store_dir, const fs::path& canonical_store,
                                             const SnapshotRequest& request) {
  std::error_code ec;
  const fs::path key_file = fs::absolute(request.key_file, ec);
  const catalogue::BackupSnapshotAdminParams params{request.dest, (ec ? fs::path(request.key_file) : key_file).string(),
                                                    request.retain};
  const clients::MaintenanceRequest send = [&](clients::McpSession& session, clients::Deadline deadline)
      -> Result<clients::Json, clients::SessionError> {
    auto answered = session.request("tavelquorn/backup_snapshot", catalogue::to_json(params), deadline);
    if (!answered.ok()) {
      clients::SessionError error = std::move(answered).error();
      if (error.kind != clients::SessionError::Kind::kTimedOut) error.message = "backup_snapshot RPC failed: " + error.message;
      return make_err(std::move(error));
    }
    return answered;
  };
  clients::MaintenanceAnswer answer =
      clients::maintenance_request_on(store_dir, canonical_store, backup_session(request.dest), send);
  if (answer.no_daemon()) return clients::NoDaemon{};
  if (const std::string* failure = answer.failure()) return *failure;
  const clients::Json& result = *answer.result();
  if (!result.is_object()) return std::string("the daemon returned an unexpected response shape for backup_snapshot");
  auto outcome = read_snapshot_answer(result);
  if (!outcome.ok()) return std::move(outcome).error();
  return std::move(outcome).value();
}

}  // namespace tq::backup_tool
