/*
 * Asks a running daemon to take a snapshot and turns its JSON reply into a SnapshotOutcome.
 * backup_snapshot_with_deadline rewrites the typed paths, passes a session configuration and a
 * request callback to maintenance_request_on, and sorts the answer into no daemon, a failure's
 * text or a result. An object result then goes to read_snapshot_answer, which stops at the first
 * bad field. Failures travel as text in the variant, and NoDaemon stays a separate alternative so
 * that a caller can tell an absent daemon from a failed request.
 */
#include "daemon_snapshot.h"

#include "catalogue/admin_records.h"
#include "catalogue/record_json.h"

namespace tq::backup_tool {

namespace fs = std::filesystem;

namespace {

// The two timeout texts differ because a timeout in the identity check means nothing was sent,
// while one after it leaves the outcome open. dest is the path as typed, so the suggested list
// command names what the user entered.
daemon_client::MaintenanceSessionConfig backup_session(const std::string& dest) {
  daemon_client::MaintenanceSessionConfig config;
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

// Fields are checked in a fixed order: the id, the counts, then the flag. With `blobs_written` at
// -1 the text ends in "invalid type for `blobs_written`: -1, expected an unsigned integer", even
// if later fields are bad too.
Result<backup::SnapshotOutcome, std::string> read_snapshot_answer(const daemon_client::Json& answer) {
  // Every field is required: an answer from a daemon that leaves one out
  // must not read as a snapshot of zeros.
  const auto fail = [](std::string why) {
    return make_err("couldn't parse the daemon's backup_snapshot result: " + std::move(why));
  };
  // Points into `answer` without copying; null stands for an absent field, so that missing and
  // mistyped fields get different texts.
  const auto field = [&](const char* name) -> const daemon_client::Json* {
    auto found = answer.find(name);
    return found == answer.end() ? nullptr : &*found;
  };
  backup::SnapshotOutcome out;
  const daemon_client::Json* id = field("snapshot_id");
  if (!id) return fail("missing field `snapshot_id`");
  if (!id->is_string()) return fail("invalid type for `snapshot_id`: " + id->dump() + ", expected a string");
  out.snapshot_id = id->get<std::string>();
  const std::pair<const char*, uint64_t*> counts[] = {{"blobs_written", &out.blobs_written},
                                                      {"blobs_reused", &out.blobs_reused},
                                                      {"bytes_written", &out.bytes_written},
                                                      {"pruned_snapshots", &out.pruned_snapshots},
                                                      {"blobs_garbage_collected", &out.blobs_garbage_collected}};
  for (const auto& [name, slot] : counts) {
    const daemon_client::Json* value = field(name);
    if (!value) return fail(std::string("missing field `") + name + "`");
    // Only non-negative integers pass: -1 and 3.0 are refused rather than converted to uint64_t.
    if (!value->is_number_unsigned()) {
      return fail(std::string("invalid type for `") + name + "`: " + value->dump() + ", expected an unsigned integer");
    }
    *slot = value->get<uint64_t>();
  }
  const daemon_client::Json* compacted = field("contains_unrestorable_compaction_output");
  if (!compacted) return fail("missing field `contains_unrestorable_compaction_output`");
  if (!compacted->is_boolean()) {
    return fail("invalid type for `contains_unrestorable_compaction_output`: " + compacted->dump() +
                ", expected a boolean");
  }
  out.contains_unrestorable_compaction_output = compacted->get<bool>();
  return out;
}

DaemonSnapshot backup_snapshot_with_deadline(const fs::path& store_dir, const fs::path& canonical_store,
                                             const SnapshotRequest& request) {
  // The daemon runs in another folder: paths typed relative to this one
  // are sent whole, and the destination, which the daemon takes only
  // without "..", with its dots resolved as written. Links stay unresolved,
  // so the daemon's refusal of a linked destination still sees the link.
  std::error_code ec;
  const fs::path key_file = fs::absolute(request.key_file, ec);
  std::error_code dest_ec;
  fs::path dest = fs::absolute(request.dest, dest_ec).lexically_normal();
  // A trailing slash survives normalising and leaves an empty filename: "/b/x/../dest/" becomes
  // "/b/dest/", and parent_path then gives "/b/dest". The root "/" is its own parent and stays as
  // it is.
  if (dest.has_parent_path() && dest.filename().empty()) dest = dest.parent_path();
  // A path that could not be made absolute is sent as typed.
  const catalogue::BackupSnapshotAdminParams params{(dest_ec ? fs::path(request.dest) : dest).string(),
                                                    (ec ? fs::path(request.key_file) : key_file).string(),
                                                    request.retain};
  const daemon_client::MaintenanceRequest send = [&](daemon_client::McpSession& session, daemon_client::Deadline deadline)
      -> Result<daemon_client::Json, daemon_client::SessionError> {
    auto answered = session.request("tavelquorn/backup_snapshot", catalogue::to_json(params), deadline);
    if (!answered.ok()) {
      daemon_client::SessionError error = std::move(answered).error();
      // A timeout keeps its message without the prefix; other errors gain it to say which request
      // failed.
      if (error.kind != daemon_client::SessionError::Kind::kTimedOut) error.message = "backup_snapshot RPC failed: " + error.message;
      return make_err(std::move(error));
    }
    return answered;
  };
  daemon_client::MaintenanceAnswer answer =
      daemon_client::maintenance_request_on(store_dir, canonical_store, backup_session(request.dest), send);
  // Both checks come before answer.result() is dereferenced below.
  if (answer.no_daemon()) return daemon_client::NoDaemon{};
  if (const std::string* failure = answer.failure()) return *failure;
  const daemon_client::Json& result = *answer.result();
  if (!result.is_object()) return std::string("the daemon returned an unexpected response shape for backup_snapshot");
  auto outcome = read_snapshot_answer(result);
  if (!outcome.ok()) return std::move(outcome).error();
  return std::move(outcome).value();
}

}  // namespace tq::backup_tool
