/*
 * Assembles the ordinary environment from process-wide parts, held by pointer, and an empty sync
 * opener.
 */
#include "engine/store_environment.h"

namespace tq::engine {

StoreEnvironment default_environment() {
  return StoreEnvironment(store::FileSystem::real(), workers::WorkerPool::shared(), base::system_wall_clock(),
                          store_settings_from_environment(), SyncStateOpener{});
}

}  // namespace tq::engine
