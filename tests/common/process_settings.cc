// Part of every test program: the settings the program, and every program
// it starts with its own environment, runs with, set before main and kept
// where the run already gave them.
//
// Background work at normal priority. A background worker (the connector
// watcher, the embedder's document thread, a compaction pass) runs in the
// idle scheduling class, which on a machine with every core busy gets next
// to no CPU at all: a test that waits for its pass to finish would wait for
// the rest of the machine to go quiet. The priority calls themselves have
// tests of their own, which do not read this setting.
#include <stdlib.h>

namespace tq::testing {
namespace {

const bool kSettings = [] {
  ::setenv("TAVELQUORN_BACKGROUND_PRIORITY", "0", /*overwrite=*/0);
  return true;
}();

}  // namespace
}  // namespace tq::testing
