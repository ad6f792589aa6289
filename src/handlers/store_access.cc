/*
 * Takes the store lock and times the wait on the steady clock, which changes to the system time
 * don't disturb. The lock functions return the guard to the caller, who holds the store until it
 * is dropped.
 */
#include "handlers/store_access.h"

#include <string>

namespace tq::handlers {

using Clock = std::chrono::steady_clock;

void record_lock_wait(mcp::CallInfo* call, std::chrono::nanoseconds waited) {
  if (call != nullptr) call->record_lock_wait(waited);
}

engine::HeldStoreGuard lock_store(engine::SharedStore& store, engine::HolderKind holder, mcp::CallInfo* call) {
  const auto started = Clock::now();
  engine::HeldStoreGuard guard = store.blocking_write_as(std::move(holder));
  // Recorded once the lock is held, so the figure covers the wait and not the work done under the
  // guard.
  record_lock_wait(call, Clock::now() - started);
  return guard;
}

engine::HeldStoreGuard lock_store(engine::SharedStore& store, std::string_view holder, mcp::CallInfo* call) {
  return lock_store(store, engine::HolderKind::named(std::string(holder)), call);
}

engine::StoreReadGuard lock_gated(engine::SharedStore& store, mcp::CallInfo* call) {
  const auto started = Clock::now();
  engine::StoreReadGuard guard = store.blocking_lock();
  record_lock_wait(call, Clock::now() - started);
  return guard;
}

}  // namespace tq::handlers
