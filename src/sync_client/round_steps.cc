#include "sync_client/round_steps.h"

namespace tq::sync_client {

RoundSteps default_round_steps() {
  RoundSteps steps;
  return steps;
}

EngineStatus set_partition_local_only(engine::Store& store, const ObjectKey& partition, bool local_only) {
  (void)store;
  (void)partition;
  (void)local_only;
  return make_err(EngineError::config("sync is not enabled for this store"));
}

}  // namespace tq::sync_client
