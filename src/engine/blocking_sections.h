// The blocking bodies of the daemon's background tasks that need the store's
// write side: each takes it under its holder name in LockHolders, does its
// work, and always gives it back before returning. They run on plain threads
// or the runtime's blocking pool, never on a runtime thread.
#pragma once

#include "engine/shared_store.h"

namespace tq::engine {

// The reopen of a store that a failed write poisoned: holder admin, then
// Store::reopen_after_write_failure on the store in place.
EngineResult<ReopenOutcome> reopen_section(SharedStore& shared);

}  // namespace tq::engine
