/*
 * Answers from the server's own fields and learns whether the store is degraded without waiting
 * for its lock. degraded_status returns the cached answer, or tries the lock once and caches what
 * it reads; when neither gives an answer, ping leaves the degraded fields unset. Remote callers
 * get a fixed reason and no paths.
 */
#include "handlers/status/ping_tool.h"

#include "base/version.h"
#include "handlers/result_helpers.h"

namespace tq::handlers {
namespace {

using DegradedStatus = std::pair<bool, std::vector<std::string>>;

// The cached status, else one look at the store if it is free at once.
std::optional<DegradedStatus> degraded_status(CallContext& call) {
  mcp::TavelQuornServer& server = call.server();
  if (auto cached = server.degraded_status.get()) return cached;
  if (!call.services().store) return std::nullopt;
  engine::StoreReadGuard guard = call.services().store->try_lock();
  if (!guard) return std::nullopt;
  const engine::Store& store = *guard;
  const engine::StoreProperties properties = store.properties();
  DegradedStatus status{properties.degraded(), properties.degraded_reasons()};
  // Assigning an empty guard gives the store up here, before the cache slot is touched, instead of
  // at the end of the function.
  guard = engine::StoreReadGuard();
  server.degraded_status.with([&](std::optional<DegradedStatus>& slot) {
    // Another ping may have filled the slot since the check above; the answer stored first stays.
    if (!slot) slot = status;
  });
  return status;
}

}  // namespace

mcp::RpcResult<catalogue::PingResult> ping(catalogue::PingParams, CallContext& call) {
  const mcp::TavelQuornServer& server = call.server();
  catalogue::PingResult result;
  result.alive = true;
  result.version = kProductVersion;
  result.uptime_seconds = call.uptime_seconds();
  if (auto status = degraded_status(call)) {
    result.degraded = status->first;
    if (status->first) {
      result.degraded_reason = call.remote_connection() ? std::string(catalogue::kRemoteDegradedReason)
                                                        : join_notes(status->second).value_or("");
    }
  }
  if (!call.remote_connection()) {
    if (server.store_dir) result.store_dir = server.store_dir->string();
    if (server.model_path) result.model_path = server.model_path->string();
  }
  result.bound_partition = server.bound_partition_name.get();
  return result;
}

}  // namespace tq::handlers
