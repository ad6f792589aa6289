// Turning sync on for a store and rebuilding its journal: a fresh sync
// state installed in the running store (seeded at once, or with its
// seeding owed until a round's pull has applied the account's log), the
// one-time "keep every partition local" of a scope that had to start over,
// and the seeding that journals everything the store already holds
// (partitions first, then memories, each in key order). Connector content is never seeded; a reseed also seeds
// forgotten memories, except stubs forgotten 30 days ago or longer. The
// caller holds the store exclusively; the sync lock is taken once per step
// or journal line, never across a read of the store.
#pragma once

#include <cstdint>

#include "base/engine_error.h"
#include "engine/store.h"
#include "sync/hybrid_clock.h"

namespace tq::sync {

// Sync on and no reseed: nothing, 0. Sync on with a reseed: the journal
// keeps only the lines that some shared partition's stream has not
// acknowledged, the reseed mark is cleared and the store is seeded again.
// Sync off: a fresh state (stamping with `clock`) is installed, partitions
// are kept local when its scope says so, and the store is seeded. Gives the
// number of partitions and memories journaled by the seeding.
EngineResult<uint64_t> ensure_sync(engine::Store& store, bool reseed, const WallClock& clock = system_wall_clock());

// Sync off: a fresh state is installed as ensure_sync installs it, and its
// seeding is owed as a reseed (done by the next ensure_sync with a reseed,
// before an upload) instead of done now. For a round about to pull: the
// account's log may already hold newer states of records this store holds
// (a store restored from a backup, or one whose journal went while it was
// stopped), and seed lines stamped now would beat those states with older
// local copies. Seeded once the pull has applied them, each key the log
// holds goes out at the time the log gave it (see append_reseed_journal).
// Sync on: nothing.
EngineStatus ensure_sync_seeded_after_pull(engine::Store& store, const WallClock& clock = system_wall_clock());

// When the state's scope had to start over: the default partition and every
// live partition become local-only, once. Nothing with sync off.
EngineStatus mark_partitions_local_only_once(engine::Store& store);

// Whether the reseed mark is set (false with sync off).
bool sync_needs_reseed(engine::Store& store);

}  // namespace tq::sync
