// The accept loop's two periodic steps: every 30 seconds the reasoning
// settings (tier, idle unload, provisioning); every hour the storage report
// refresh on a thread of its own and a compaction pass. Both run on the
// loop's thread; only the inline compaction pass holds the store there.
#pragma once

#include "daemon_state.h"

namespace tq::daemon_app {

void half_minute_tick(DaemonState& state);
void hourly_tick(DaemonState& state);

}  // namespace tq::daemon_app
