// tavelquorn/restore_snapshot, export_encrypted, share_partition and
// sync_local_only: requests to the daemon's sync thread, and the one sync
// setting changed under the store lock. sync_status and sync_now are the
// dispatcher's own.
#include <system_error>

#include "admin/admin_verbs.h"
#include "engine/partitions/partition_scope.h"

namespace tq::admin {
namespace {

using namespace std::chrono_literals;

// Thirty minutes, held as 1,800,000 milliseconds, the unit ask_sync_thread takes. Restore and
// export share it.
constexpr auto kRestoreExportWait = std::chrono::milliseconds(1800s);
// Ten minutes, or 600,000 milliseconds.
constexpr auto kShareWait = std::chrono::milliseconds(600s);

RpcError no_sync_thread() {
  return mcp::rpc_error(mcp::kInvalidRequest, "this daemon was built without premium sync");
}

// Both pointers are needed: require_sync_on reads the status through sync_control, and the
// requests go through services.sync. The verbs here dereference them without another test, so this
// has to run first.
Status<RpcError> require_sync_thread(const AdminCall& call) {
  if (!call.server.sync_control || !call.services.sync) return make_err(no_sync_thread());
  return {};
}

// The presence check comes first because status() is called through the pointer it tests. Only a
// state of exactly "off" is refused; a status that isn't an object or has no state passes.
Status<RpcError> require_sync_on(const AdminCall& call) {
  TQ_TRY(require_sync_thread(call));
  const Json status = call.server.sync_control->status();
  if (status.is_object() && status.contains("state") && status["state"] == "off") {
    return make_err(mcp::rpc_error(mcp::kInvalidRequest, "sync is turned off for this daemon (TAVELQUORN_SYNC=off)"));
  }
  return {};
}

// A folder the sync thread writes a whole restore or export into: absolute,
// and either not there yet or an empty folder reached without a link, so
// that neither a link nor files already there redirect or mix with what it
// writes.
RpcResult<std::filesystem::path> new_or_empty_folder(const std::optional<std::string>& text) {
  // A relative path would be resolved against the daemon's own working directory, so it is
  // refused, as is a missing one.
  if (!text || !std::filesystem::path(*text).is_absolute()) return make_err(invalid_params("needs an absolute dir"));
  const std::filesystem::path dir(*text);
  std::error_code ec;
  // symlink_status describes the link itself; plain status would follow it and report the target,
  // hiding the link from the test below.
  const auto status = std::filesystem::symlink_status(dir, ec);
  // A path that doesn't exist can also set ec, and that is the normal case of a new folder, so
  // only other errors are refused here.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return make_err(invalid_params("dir cannot be read: " + ec.message()));
  }
  if (!std::filesystem::exists(status)) return dir;
  if (std::filesystem::is_symlink(status)) {
    return make_err(invalid_params("dir is a symbolic link. next: pass a new or empty folder itself."));
  }
  // is_empty runs only on a real folder. If the folder can't be listed, ec is set and the folder
  // is refused as though it held files.
  if (!std::filesystem::is_directory(status) || !std::filesystem::is_empty(dir, ec) || ec) {
    return make_err(invalid_params("dir must be a new or empty folder. next: pick a folder that does not exist yet."));
  }
  return dir;
}

// Queues the request and waits for its one answer on this blocking thread,
// at most `limit`, and only while the connection lasts.
RpcResult<Json> ask_sync_thread(AdminCall& call, SyncRequest request, std::chrono::milliseconds limit) {
  // The slot is shared with the sender inside the request, so it doesn't depend on this stack
  // frame: an answer that comes after the wait has ended still has somewhere to go.
  auto slot = std::make_shared<SyncReplySlot>();
  request.reply = SyncReplySender(slot);
  call.services.sync->request(std::move(request));
  std::optional<SyncReplySlot::Answer> answer;
  // A timeout and a closed session give the same error. Nothing here withdraws the queued request,
  // so this error doesn't show that the work was left undone.
  if (slot->wait(limit, call.server.session_end.get_token(), &answer) != SyncReplySlot::WaitEnd::kAnswered) {
    return make_err(internal_error("the sync thread did not answer"));
  }
  if (!answer->ok()) return make_err(internal_error(answer->error()));
  return std::move(*answer).value();
}

}  // namespace

// Checks sync, then dir, then snapshot_id, and queues nothing until all three pass. The folder is
// only examined here, not created.
RpcResult<Json> restore_snapshot(AdminCall& call, const Params& params) {
  TQ_TRY(require_sync_on(call));
  TQ_ASSIGN_OR_RETURN(std::filesystem::path dir, new_or_empty_folder(text_member(params, "dir")));
  const std::optional<std::string> snapshot_id = text_member(params, "snapshot_id");
  if (!snapshot_id) return make_err(invalid_params("needs a snapshot_id"));
  // The null sender is a placeholder; ask_sync_thread puts in the real one before queueing.
  SyncRequest request{SyncRequest::Kind::kRestore, *snapshot_id, dir, {}, {}, {}, SyncReplySender(nullptr)};
  return ask_sync_thread(call, std::move(request), kRestoreExportWait);
}

RpcResult<Json> export_encrypted(AdminCall& call, const Params& params) {
  TQ_TRY(require_sync_on(call));
  TQ_ASSIGN_OR_RETURN(std::filesystem::path dir, new_or_empty_folder(text_member(params, "dir")));
  SyncRequest request{SyncRequest::Kind::kExport, {}, dir, {}, {}, {}, SyncReplySender(nullptr)};
  return ask_sync_thread(call, std::move(request), kRestoreExportWait);
}

RpcResult<Json> share_partition(AdminCall& call, const Params& params) {
  TQ_TRY(require_sync_on(call));
  const std::optional<std::string> org = text_member(params, "org");
  if (!org) return make_err(invalid_params("share_partition needs org"));
  const std::optional<std::string> partition = text_member(params, "partition");
  if (!partition) return make_err(invalid_params("share_partition needs partition"));
  // The shared name falls back to the partition text as the caller gave it.
  const std::string name = text_member(params, "name").value_or(*partition);
  SyncRequest request{SyncRequest::Kind::kShare, {}, {}, *org, *partition, name, SyncReplySender(nullptr)};
  return ask_sync_thread(call, std::move(request), kShareWait);
}

// Asks only for the sync thread to exist, not for sync to be on, so the setting can be changed
// while sync is turned off.
RpcResult<Json> sync_local_only(AdminCall& call, const Params& params) {
  TQ_TRY(require_sync_thread(call));
  const std::optional<std::string> partition = text_member(params, "partition");
  if (!partition) return make_err(invalid_params("sync_local_only needs a partition"));
  bool local_only = true;
  if (params && params->is_object() && params->contains("local_only")) {
    const Json& value = (*params)["local_only"];
    // Only a boolean false clears the setting. A missing member, null, 0 or the string "false" all
    // leave local_only true, so an unclear value keeps the partition local.
    local_only = !(value.is_boolean() && !value.get<bool>());
  }
  TQ_TRY(call.require_store());
  EngineStatus changed = [&]() -> EngineStatus {
    engine::HeldStoreGuard guard = call.lock_store(engine::HolderKind::admin());
    TQ_ASSIGN_OR_RETURN(engine::PartitionScope scope, engine::resolve_partition_scope(guard->partitions(), *partition));
    // The setting belongs to one partition. A scope covering all of them is refused, and this test
    // must come before scope.partition is dereferenced.
    if (scope.is_all()) return make_err(EngineError::config("no single partition named " + *partition));
    // The guard is handed over so that the change is made under the lock already held, in the same
    // section that resolved the partition.
    return call.services.sync->set_partition_local_only(*guard, *scope.partition, local_only);
  }();
  if (!changed.ok()) return make_err(store_error(changed.error()));
  return Json{{"partition", *partition}, {"local_only", local_only}};
}

}  // namespace tq::admin
