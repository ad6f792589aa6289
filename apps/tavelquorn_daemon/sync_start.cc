/*
 * Connects the sync client's control to the interfaces that the MCP and administration layers
 * call. Each adapter shares ownership of the control, so the control lives at least as long as any
 * adapter built on it. A restore, export or share request is copied field by field into the sync
 * client's own type and queued, and its answer travels back through a reply function.
 */
#include "sync_start.h"

#include "local_state/daemon_log.h"
#include "local_state/well_known_paths.h"
#include "daemon_state.h"
#include "sync_client/round_steps.h"

namespace tq::daemon_app {
namespace {

class McpSyncControl final : public mcp::SyncControl {
 public:
  explicit McpSyncControl(std::shared_ptr<sync_client::SyncControl> control) : control_(std::move(control)) {}
  uint64_t wake() override { return control_->wake(); }
  mcp::Json status() override { return mcp::Json(control_->status()); }

 private:
  std::shared_ptr<sync_client::SyncControl> control_;
};

class AdminSyncRequests final : public admin::SyncRequests {
 public:
  explicit AdminSyncRequests(std::shared_ptr<sync_client::SyncControl> control) : control_(std::move(control)) {}

  void request(admin::SyncRequest request) override {
    sync_client::SyncRequest queued;
    // The two kinds are separate enums, so they are matched by name and their numeric values need
    // not agree.
    switch (request.kind) {
      case admin::SyncRequest::Kind::kRestore:
        queued.kind = sync_client::SyncRequest::Kind::kRestore;
        break;
      case admin::SyncRequest::Kind::kExport:
        queued.kind = sync_client::SyncRequest::Kind::kExport;
        break;
      case admin::SyncRequest::Kind::kShare:
        queued.kind = sync_client::SyncRequest::Kind::kShare;
        break;
    }
    queued.snapshot_id = request.snapshot_id;
    queued.dir = request.dir;
    queued.org = request.org;
    queued.partition = request.partition;
    queued.partition_name = request.name;
    // The sender is move-only; the reply function is copied with the queue.
    auto sender = std::make_shared<admin::SyncReplySender>(std::move(request.reply));
    // The shared pointer keeps the sender alive after request() has returned, until the last copy
    // of this function is gone.
    queued.reply = [sender](Result<nlohmann::ordered_json, std::string> answer) {
      if (answer.ok()) {
        sender->send(mcp::Json(std::move(answer).value()));
      } else {
        sender->send(make_err(std::move(answer).error()));
      }
    };
    control_->request(std::move(queued));
  }

  // Unlike request(), this acts on the given store at once and bypasses the queue, so its status
  // is the direct result.
  EngineStatus set_partition_local_only(engine::Store& store, const ObjectKey& partition, bool local_only) override {
    return sync_client::set_partition_local_only(store, partition, local_only);
  }

 private:
  std::shared_ptr<sync_client::SyncControl> control_;
};

}  // namespace

// The log callback captures nothing, so calling it from the sync thread does not depend on how
// long `state` lives.
Result<std::unique_ptr<sync_client::SyncThread>, std::string> start_sync_thread(const DaemonState& state) {
  return sync_client::SyncThread::spawn(state.store, daemon::account_dir(),
                                        [](const std::string& line) { daemon::log_line(line); },
                                        sync_client::default_round_steps());
}

std::shared_ptr<mcp::SyncControl> mcp_sync_control(std::shared_ptr<sync_client::SyncControl> control) {
  return std::make_shared<McpSyncControl>(std::move(control));
}

std::shared_ptr<admin::SyncRequests> admin_sync_requests(std::shared_ptr<sync_client::SyncControl> control) {
  return std::make_shared<AdminSyncRequests>(std::move(control));
}

}  // namespace tq::daemon_app
