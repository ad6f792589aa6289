// The bodies of the administration methods, one function per verb, as the
// method table in admin_methods.cc binds them. Each runs on a blocking
// worker, takes what it needs (call permit, store lock) itself and gives
// it back before it answers.
#pragma once

#include <optional>

#include "admin/admin_call.h"

namespace tq::admin {

using Params = std::optional<Json>;

// Pending memories, authority and the partition list (memory_methods.cc).
RpcResult<Json> inbox_list(AdminCall& call, const Params& params);
RpcResult<Json> inbox_approve(AdminCall& call, const Params& params);
RpcResult<Json> set_authoritative(AdminCall& call, const Params& params);
RpcResult<Json> partition_list(AdminCall& call, const Params& params);

// The undo list (recent_forget_methods.cc).
RpcResult<Json> recent_forgets_list(AdminCall& call, const Params& params);
RpcResult<Json> undo_recent_forgets(AdminCall& call, const Params& params);

// Connector content (connector_methods.cc).
RpcResult<Json> forget_connector(AdminCall& call, const Params& params);
RpcResult<Json> forgotten_sources_list(AdminCall& call, const Params& params);
RpcResult<Json> resume_synced_source(AdminCall& call, const Params& params);

// Compaction (compaction_methods.cc).
RpcResult<Json> compact(AdminCall& call, const Params& params);
RpcResult<Json> reclaim_forgotten(AdminCall& call, const Params& params);

// Backup (backup_method.cc).
RpcResult<Json> backup_snapshot(AdminCall& call, const Params& params);

// Sync (sync_methods.cc).
RpcResult<Json> restore_snapshot(AdminCall& call, const Params& params);
RpcResult<Json> export_encrypted(AdminCall& call, const Params& params);
RpcResult<Json> share_partition(AdminCall& call, const Params& params);
RpcResult<Json> sync_local_only(AdminCall& call, const Params& params);

}  // namespace tq::admin
