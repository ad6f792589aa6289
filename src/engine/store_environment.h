// What a store runs with from outside, passed whole to its open and kept
// for a reopen: the file system every file of the store goes through (the
// lock included), the threads its passes are split across, the wall clock
// its new keys and tombstones are stamped with, the settings the program
// read, and how to find the sync state. Nothing in it falls back to a
// default: the program (or a test) says which of each it passes, usually
// by starting from `default_environment` and putting its own in place. The
// parts it points to must outlive every store opened with it.
#pragma once

#include "base/time.h"
#include "engine/store_settings.h"
#include "engine/sync_hook.h"
#include "store/file_system.h"
#include "workers/worker_pool.h"

namespace tq::engine {

struct StoreEnvironment {
  StoreEnvironment(store::FileSystem& file_system, workers::WorkerPool& workers, base::WallClock clock,
                   StoreSettings settings, SyncStateOpener open_sync_state)
      : file_system(&file_system),
        workers(&workers),
        clock(std::move(clock)),
        settings(std::move(settings)),
        open_sync_state(std::move(open_sync_state)) {}

  store::FileSystem* file_system;   // never null
  workers::WorkerPool* workers;     // never null
  base::WallClock clock;
  StoreSettings settings;
  SyncStateOpener open_sync_state;  // empty: sync off
};

// The real file system, the process's shared pool, the system clock, the
// settings of this process's environment as it is now, and sync off.
StoreEnvironment default_environment();

}  // namespace tq::engine
