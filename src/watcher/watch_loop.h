// The connector watcher's loop: decides when a watch pass runs and what it
// covers. It waits for the event handler's messages, merges a burst of
// changes (until 2 quiet seconds pass, for at most the batch window), walks
// everything instead when the change set cannot be trusted (65 paths or
// more, a folder among them, a watcher error, lost events or a watched
// folder gone, the last two reported as a message without paths), walks
// everything periodically at a gap that doubles while walks
// find nothing the notifications had not announced and falls back to the
// base gap when one does, resumes passes that ran out of budget, reruns at
// once when the registry changed under a pass, survives a pass that throws,
// and keeps the watcher health record current.
//
// Runs on the watcher thread until the channel is disconnected; all time
// comes from the inbox's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>

#include "store/background_settings.h"
#include "watcher/pass_types.h"
#include "watcher/watch_channel.h"
#include "watcher/watcher_health.h"

namespace tq::watcher {

struct LoopSettings {
  std::chrono::seconds batch_window{30};
  std::chrono::seconds full_walk_ceiling{1800};
  std::chrono::seconds quiet_gap{2};
  size_t max_targeted_paths = 64;
  // The doubling limit of the periodic gap, and the ceiling while some
  // connector cannot be watched.
  std::chrono::seconds doubling_limit{300};
  // Pass budget, re-index quota and interval, budget-resume pause (the
  // short wait) and base watchdog gap (the long wait).
  store::ReindexPacing pacing;
  // Every pass walks and reads everything.
  bool full_walk_only = false;
};

// TAVELQUORN_WATCH_FULL_WALK_ONLY is exactly "1".
bool full_walk_only_from_env();

using PassRunner = std::function<WatchPassReport(const WatchScope& scope, PassBudget& budget)>;

struct LoopInputs {
  WatchInbox& inbox;
  PassRunner run_pass;
  WatchLog& log;
  WatchSet& watch_set;
  // The watcher whose registry folder watch the loop adds and whose mode
  // it reports; none in tests that feed messages directly.
  FileWatcher* file_watcher = nullptr;
  fs::path store_dir;
  // The health record the loop keeps current.
  std::shared_ptr<WatcherHealthRecord> health = std::make_shared<WatcherHealthRecord>();
};

void watch_loop(LoopInputs& inputs, const LoopSettings& settings);

// A targeted pass can be trusted with these paths: no more than the limit,
// and none of them a folder (a new or moved-in folder needs the walk that
// finds its files). Paths that are gone or are not regular files stay
// targeted: the pass removes the sources of files that are gone and passes
// over what the walk would not take.
bool targeted_scope_fits(const std::set<fs::path>& paths, size_t max_targeted_paths);

}  // namespace tq::watcher
