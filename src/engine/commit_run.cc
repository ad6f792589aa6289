// The run of commits made durable together: the Store keeps the count of
// open runs, which its write path reads to defer each group's flush.
#include "engine/commit_run.h"

#include "engine/store.h"

namespace tq::engine {

CommitRun::CommitRun(Store& store) : store_(store) { ++store_.open_commit_runs_; }

// A run already finished, or ended unflushed, leaves the flush to whoever
// comes next: flushing here would undo what end_unflushed() is for.
CommitRun::~CommitRun() {
  if (open_) (void)finish();
}

EngineStatus CommitRun::finish() {
  end_unflushed();
  return store_.flush_deferred_commits();
}

void CommitRun::end_unflushed() {
  if (!open_) return;
  open_ = false;
  --store_.open_commit_runs_;
}

}  // namespace tq::engine
