// The account tool's relay, snapshot and daemon commands: relay opt-in and
// usage, allowing and disconnecting a relay client, asking for and listing
// snapshots at the account service, and the store work the running daemon
// does through its custom methods (sync now, sync status, keeping a
// partition local, sharing one with an organisation, restoring a snapshot,
// exporting an encrypted copy), each one request whose answer is printed,
// and the silent wake of the daemon's sync round after a step that made this
// computer active. The tool never opens the store itself.
#pragma once

#include <string>

#include "console.h"
#include "tool.h"

namespace tq::account_tool {

Outcome relay_optin(Tool& tool);
Outcome relay_usage(Tool& tool);
Outcome relay_allow(Tool& tool, const std::string& client_id);
Outcome relay_disconnect(Tool& tool, const std::string& client_id);
Outcome snapshot_command(Tool& tool);
Outcome snapshots_command(Tool& tool);

Outcome sync_now_command();
Outcome sync_status_command();
// For a step that made this computer active: the daemon's round before it
// was skipped, and the daemon would otherwise wait out the long pause after
// a skip. Nothing is printed; without a running daemon, nothing happens.
void wake_sync_round();
Outcome local_only_command(Tool& tool, const std::string& partition);
Outcome org_share_command(Tool& tool, const std::string& org_id, const std::string& partition);
Outcome export_command(const std::string& folder);
Outcome restore_command(Tool& tool, const std::string& snapshot, const std::string& folder);

}  // namespace tq::account_tool
