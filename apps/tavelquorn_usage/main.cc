// tavelquorn_usage: prints how AI clients used the memory tools, from the
// usage log of one store folder (src/usage/usage_command.h). It only
// reads the log; the store folder defaults to the one tavelquorn_stdio
// would use.
#include <iostream>
#include <string>
#include <vector>

#include "base/time.h"
#include "local_state/well_known_paths.h"
#include "usage/usage_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const tq::usage::UsageHost host{
      .now_unix_ms = [] { return tq::base::now_unix_ms(); },
      .default_store_dir = [] { return tq::daemon::shell_data_dir(); },
      .out = std::cout,
      .err = std::cerr,
  };
  return tq::usage::usage_main(args, host);
}
