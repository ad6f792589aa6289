// Taking the store as handlers and the administration methods do: the
// store lock alone in exclusive mode with a holder registered for the
// store-busy answers of others, or the writer gate then one reader slot;
// each adds the time it waited to the current call's record. The call
// record is optional: the administration methods run without one, and then
// the wait is simply not recorded. Blocking: call from a blocking worker,
// never from a runtime thread (the store refuses that).
#pragma once

#include <chrono>
#include <string_view>

#include "engine/shared_store.h"
#include "mcp/call_info.h"

namespace tq::handlers {

// Adds `waited` to the call's lock-wait total; nothing without a call.
void record_lock_wait(mcp::CallInfo* call, std::chrono::nanoseconds waited);

// Waits without limit for the store lock in exclusive mode (no gate),
// registers `holder` until the guard is dropped.
engine::HeldStoreGuard lock_store(engine::SharedStore& store, std::string_view holder, mcp::CallInfo* call);
// The same under one of the engine's holder kinds (admin, backup, ...).
engine::HeldStoreGuard lock_store(engine::SharedStore& store, engine::HolderKind holder, mcp::CallInfo* call);

// Waits without limit for the writer gate, then one reader slot.
engine::StoreReadGuard lock_gated(engine::SharedStore& store, mcp::CallInfo* call);

}  // namespace tq::handlers
