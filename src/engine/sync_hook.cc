/*
 * Supplies an opener that succeeds with a null SyncState, not an error.
 */
#include "engine/sync_hook.h"

namespace tq::engine {

SyncStateOpener sync_off_opener() {
  return [](const std::filesystem::path&, store::FileSystem&) -> EngineResult<std::unique_ptr<SyncState>> {
    return std::unique_ptr<SyncState>();
  };
}

}  // namespace tq::engine
