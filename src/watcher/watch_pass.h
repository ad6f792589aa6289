// One cycle of the connector watcher: re-read the registry, bring the
// watched folders in line with it, publish the route set and the folder
// names connectors re-included, bind connectors waiting for a partition,
// and sync every active connector in a fair order (those never synced in
// full first, the others starting at a different one each time a pass ran
// out of budget). Never fails: errors are logged, counted or recorded, and
// the pass goes on or ends early with its report.
#pragma once

#include "watcher/pass_types.h"

namespace tq::watcher {

WatchPassReport watch_pass(PassInputs& inputs, const WatchScope& scope, PassBudget& budget);

}  // namespace tq::watcher
