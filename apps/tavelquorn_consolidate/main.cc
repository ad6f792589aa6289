// tavelquorn_consolidate: moves memories a person chose out of scratch (the
// default partition) into another partition, on the store folder directly
// and under its lock. Exit codes: 0 done, 1 failure or a refused batch, 2
// usage.
#include <string>
#include <vector>

#include "consolidate_run.h"
#include "models/thread_wait_policy.h"

int main(int argc, char** argv) {
  // Before any thread exists; a failed restart only leaves the model's
  // threads spinning.
  (void)tq::models::start_with_short_thread_spins(argv);
  return tq::consolidate::consolidate_main(std::vector<std::string>(argv, argv + argc));
}
