// The store side of the organisation passes: the store taken from the sync
// thread under the sync holder for one short step, and an engine failure
// turned into the account-state kind with the engine error's text.
#pragma once

#include "account/account_error.h"
#include "base/engine_error.h"
#include "base/result.h"
#include "engine/shared_store.h"
#include "sync/round_steps.h"

namespace tq::sync_team {

inline engine::HeldStoreGuard hold_store(engine::SharedStore& shared) {
  return shared.blocking_write_as(engine::HolderKind::sync());
}

inline Status<account::AccountError> store_status(const EngineStatus& status) {
  if (!status.ok()) return make_err(sync::state_error(status.error()));
  return {};
}

}  // namespace tq::sync_team
