/*
 * Reopens the store in its slot, keeping the write hold until the outcome is built.
 */
#include "engine/blocking_sections.h"

namespace tq::engine {

EngineResult<ReopenOutcome> reopen_section(SharedStore& shared) {
  HeldStoreGuard held = shared.blocking_write_as(HolderKind::admin());
  return Store::reopen_after_write_failure(held.slot());
}

}  // namespace tq::engine
