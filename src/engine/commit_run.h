// CommitRun: a run of commits on one store made durable by one flush. While
// a run is open, every commit through the store's one write path appends
// its write group and brings the indexes in line at once, as outside a run,
// but leaves the flush to the disk to the run's end, so one flush carries
// the groups of many files of a first ingest, or of many operations of a
// pulled sync entry. Each group stays whole on its own: after a crash,
// recovery keeps or drops every group entirely, in log order, so a file's
// pieces and its source state (one group) are never found apart.
//
// A run is opened under the caller's exclusive hold of the store and
// finished before that hold is given back, so no other writer's commit
// falls inside it; nothing the run committed (a file counted as synced, a
// sync position, a status) is acknowledged until finish() succeeds. A
// journal line or a checkpoint written inside a run flushes what came
// before it first. A failed flush poisons the store. Runs may nest; the
// commits stay deferred until the outermost run ends, and every finish()
// flushes what is due, so its success always means durable.
#pragma once

#include "base/engine_error.h"

namespace tq::engine {

class Store;

class CommitRun {
 public:
  explicit CommitRun(Store& store);
  // Finishes a run not yet finished; a failure there has poisoned the
  // store, so nothing later is acknowledged on the strength of the run.
  ~CommitRun();
  CommitRun(const CommitRun&) = delete;
  CommitRun& operator=(const CommitRun&) = delete;

  // Ends the run: flushes every group committed since the last flush. OK
  // means all of them are on disk. Calling it again flushes again (nothing
  // to do unless something was committed since).
  EngineStatus finish();

  // Ends the run without flushing: its groups wait for the store's next
  // flush (a later finish(), any commit outside a run, a journal line or a
  // checkpoint). For a caller that gives the store back between runs and
  // acknowledges nothing until a later finish() has succeeded.
  void end_unflushed();

 private:
  Store& store_;
  bool open_ = true;
};

}  // namespace tq::engine
