/*
 * Connects a handler to the store, the connection and the record of its call. The store methods
 * time how long the caller waited and add that to the call's record, each through a different way
 * of taking the store: exclusive, batched, shared, or shared with a time limit. Partition binding
 * is written to the server object and so lasts beyond the call, while the notes go into the
 * CallInfo of this call alone.
 */
#include "handlers/call_context.h"

#include <chrono>
#include <limits>

#include "engine/lock_holders.h"
#include "handlers/store_access.h"
#include "mcp/partition_binding.h"
#include "mcp/tool_error.h"

namespace tq::handlers {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline as a duration, or none when it is 0 (no bound) or too far to
// be represented on the steady clock.
std::optional<Clock::duration> deadline_of(uint64_t deadline_ms) {
  if (deadline_ms == 0) return std::nullopt;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - Clock::now());
  // Guards the later `started + *limit`: a sum past the clock's maximum would overflow, so such a
  // deadline is treated as no limit.
  if (deadline_ms >= static_cast<uint64_t>(room.count())) return std::nullopt;
  return std::chrono::milliseconds(deadline_ms);
}

}  // namespace

// Keeps references only, so the server, the call info and the services must outlive the context.
CallContext::CallContext(mcp::TavelQuornServer& server, mcp::CallInfo& info, const HandlerServices& services)
    : server_(server), info_(info), services_(services) {}

std::optional<ObjectKey> CallContext::bound_partition() const { return mcp::bound_partition(server_, &info_); }

void CallContext::bind_partition(const ObjectKey& partition) { server_.bound_partition_key.set(partition); }

engine::HeldStoreGuard CallContext::lock_store(std::string_view holder) {
  // The `handlers::` prefix is needed, since the member of the same name would hide the free
  // function.
  return handlers::lock_store(*services_.store, holder, &info_);
}

EngineStatus CallContext::write_in_batch(std::string_view holder, const engine::WriteBatches::Write& write) {
  const auto asked = Clock::now();
  return services_.store->write_in_batch(engine::HolderKind::named(std::string(holder)), [&](engine::Store& store) {
    // Recorded first, so the total covers the wait for the batch's turn but not the write itself.
    record_lock_wait(&info_, Clock::now() - asked);
    write(store);
  });
}

engine::StoreReadGuard CallContext::lock_gated() { return handlers::lock_gated(*services_.store, &info_); }

mcp::RpcResult<engine::StoreReadGuard> CallContext::lock_with_deadline() {
  engine::SharedStore& shared = *services_.store;
  const auto started = Clock::now();
  const std::optional<Clock::duration> limit = deadline_of(server_.read_deadline_ms);
  if (!limit) return lock_gated();
  // Most of the time nobody holds the store or waits for it: the grant
  // needs no context, timer or coroutine then.
  if (engine::StoreReadGuard at_once = shared.try_lock()) {
    record_lock_wait(&info_, Clock::now() - started);
    return at_once;
  }
  engine::StoreReadGuard guard = shared.blocking_lock_until(started + *limit);
  // Recorded before the guard is tested, so a call that timed out still reports its wait.
  record_lock_wait(&info_, Clock::now() - started);
  if (guard) return guard;
  std::optional<mcp::LockHolder> holder;
  // Looked up only after the timeout, when the holder may already have let go; the busy error is
  // then built without a name.
  if (auto held = engine::LockHolders::held_for(shared.identity())) {
    holder = mcp::LockHolder{held->holder.text(), held->elapsed};
  }
  return make_err(mcp::store_busy_error(holder));
}

uint64_t CallContext::uptime_seconds() const {
  const auto elapsed = Clock::now() - server_.daemon_started;
  // A negative value cast to unsigned would become an enormous uptime, so it is reported as 0.
  // Otherwise fractions are cut: 90.9 seconds gives 90.
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void CallContext::note_call_listing(uint64_t hit_count, const std::optional<ObjectKey>& partition) {
  info_.hit_count = hit_count;
  // Passing no partition clears one noted earlier in the call.
  info_.partition_id = partition ? std::optional<std::string>(partition->to_string()) : std::nullopt;
}

void CallContext::note_call_partition(const ObjectKey& partition) { info_.partition_id = partition.to_string(); }

}  // namespace tq::handlers
