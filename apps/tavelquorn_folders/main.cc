// tavelquorn_folders: forgets one connected folder and everything read from
// it, through the daemon of the store folder, for the tray and for users at
// a console. Exit codes: 0 forgotten, 1 failure, 2 usage error; a failure's
// reason is always the last line of standard error.
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "local_state/well_known_paths.h"
#include "forget_run.h"

namespace {

constexpr char kUsage[] = "Usage: tavelquorn_folders forget <connector-id> --yes [--store-dir <dir>]";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsage << "\n";
    return 0;
  }
  auto command = tq::folders::parse_command_line(args);
  if (!command.ok()) {
    std::cerr << kUsage << "\ntavelquorn_folders: " << command.error() << "\n";
    return 2;
  }
  const std::filesystem::path store = command.value().store_dir.value_or(tq::daemon::shell_data_dir());
  auto forgotten = tq::folders::forget_connector(store, command.value().connector_id);
  if (!forgotten.ok()) {
    std::cerr << "tavelquorn_folders: " << forgotten.error() << "\n";
    return 1;
  }
  std::cout << "forgot connector \"" << command.value().connector_id << "\": "
            << forgotten.value().records_tombstoned << " stored pieces removed"
            << (forgotten.value().was_registered ? "" : " (it was no longer registered)") << "\n";
  return 0;
}
