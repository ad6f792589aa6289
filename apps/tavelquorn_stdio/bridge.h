// The stdio bridge, what AI clients' MCP entries run: the preamble, then
// standard input copied to the daemon and the daemon's answers to standard
// output until either side closes. With nothing on standard input it thus
// makes sure a daemon serves the store and exits 0, which the admin tool's
// restart relies on. It never writes what it forwards to its log.
#pragma once

namespace tq::stdio {

// The exit code: 0 when the daemon was reached, 1 when not.
int run_bridge();

}  // namespace tq::stdio
