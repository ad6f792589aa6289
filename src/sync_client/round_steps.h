// The steps a sync round and the sync thread hand to other parts of the
// sync client: the round's store steps (the position taken from the store,
// pulled entries applied, a new history started, pending operations or a
// base collected, a push recorded), the team pass over the account's
// organisations, the synced-keys pass, and the thread's requests and drill.
// Each step says which locks it expects: the round takes the store lock
// (holder "sync", a blocking acquire on the sync thread) around the steps
// that take a Store, never around the ones that take the SharedStore, which
// lock for themselves. default_round_steps() wires the system's own; tests
// replace single steps to make one misbehave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/account_error.h"
#include "base/result.h"
#include "engine/shared_store.h"
#include "state/sync_meta.h"
#include "state/sync_reports.h"
#include "sync/sync_position.h"

namespace tq::sync_client {

struct RoundSteps {
  // Called with the store lock held.
  std::function<Result<sync::SyncPosition, account::AccountError>(account::Account&, engine::Store&)> snapshot;
  // Takes the store lock itself, for every 256 ops at most.
  std::function<Result<uint64_t, account::AccountError>(account::Account&, engine::SharedStore&, sync::SyncPosition&,
                                                        const sync::PulledEntries&)>
      apply_pulled;
  // Called with the store lock held.
  std::function<Status<account::AccountError>(account::Account&, engine::Store&, sync::SyncPosition&)>
      start_new_history;
  std::function<Result<std::optional<sync::PendingUpload>, account::AccountError>(engine::Store&, uint64_t after)>
      collect_pending;
  std::function<Result<std::optional<sync::PendingUpload>, account::AccountError>(engine::Store&)> collect_base;
  // Which partitions the personal stream leaves out, with the store lock
  // held. Without it the round collects and seals one batch at a time.
  std::function<state::SyncScope(engine::Store&)> stream_scope;
  std::function<Status<account::AccountError>(account::Account&, engine::Store&, sync::SyncPosition&,
                                              const sync::PendingUpload&, const sync::PushedHead&)>
      record_pushed_head;
  // The position recorded (the store's cursor and "sync_seen.json" saved)
  // once the round's pushes end, however they end: record_pushed_head
  // leaves it unsaved. Called with the store lock held.
  std::function<Status<account::AccountError>(account::Account&, engine::Store&, const sync::SyncPosition&)>
      record_position;
  // The store's own sync status, with the store lock held.
  std::function<nlohmann::ordered_json(engine::Store&)> store_status;
  // Whether the store owes a reseed now, with the store lock held: the
  // status read between rounds shows one owed since the last round.
  std::function<bool(engine::Store&)> reseed_owed;

  // The team pass: takes the store lock itself where it needs it. The
  // organisations' shared partitions are kept in step from here, before
  // the personal stream.
  std::function<Result<state::TeamReport, account::AccountError>(account::Account&, engine::SharedStore&)> team;
  // The synced-keys pass over the account folder: the KeysReport's JSON
  // object, or the failure's display text.
  std::function<Result<nlohmann::ordered_json, std::string>(account::Account&, const std::filesystem::path&)> keys;

  // The thread's requests (run without the store lock; they take it where
  // they need it) and its snapshot drill.
  std::function<Result<nlohmann::ordered_json, std::string>(account::Account&, engine::SharedStore&,
                                                            const std::string& snapshot_id,
                                                            const std::filesystem::path& dir)>
      restore;
  std::function<Result<nlohmann::ordered_json, std::string>(account::Account&, engine::SharedStore&,
                                                            const std::filesystem::path& dir)>
      export_snapshot;
  // Shares the partition with the organisation; the thread then runs the
  // team pass for the reply.
  std::function<Status<std::string>(account::Account&, engine::SharedStore&, const std::string& org,
                                    const std::string& partition, const std::string& partition_name)>
      share;
  // None when no drill was due; the live count of a finished drill, or its
  // error text.
  std::function<std::optional<Result<uint64_t, std::string>>(account::Account&, engine::SharedStore&)> drill;
};

RoundSteps default_round_steps();

// The administration method's local-only setting, under the caller's
// exclusive store lock: sync turned on for a store without it (its seeding
// left to the next round, after its pull), then the partition's mark set or
// cleared.
EngineStatus set_partition_local_only(engine::Store& store, const ObjectKey& partition, bool local_only);

}  // namespace tq::sync_client
