// tavelquorn_inbox: reviews the memories of one store that wait for
// approval (list, approve, reject, one id or --all), through the store's
// daemon when one serves it and directly on the store otherwise. Exit
// codes: 0 success, 1 failure (one "Error: " line on standard error), 2
// usage.
#include <iostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/usage_refusal.h"
#include "command_line.h"
#include "local_state/well_known_paths.h"
#include "inbox_run.h"

namespace {

using tq::inbox::InboxOptions;

int failure(const std::string& message) {
  std::cerr << "Error: " << tq::base::debug_quoted(message) << std::endl;
  return 1;
}

int usage_failure(const std::string& program, const std::string& message) {
  return tq::base::refuse_usage(std::cerr, tq::inbox::usage_text(program), message, tq::base::kFailureExitCode);
}

// Options are parsed before a store path is chosen, so a usage mistake is answered without
// touching a store. Relies on main having admitted just list, approve and reject: a command that
// is neither list nor reject is carried out as approve.
int run(const std::string& program, const std::string& command, const std::vector<std::string>& words) {
  auto parsed = tq::inbox::parse_inbox_options(words);
  if (!parsed.ok()) return usage_failure(program, parsed.error());
  const InboxOptions& options = parsed.value();
  if (command == "list") {
    if (!options.positionals.empty()) return usage_failure(program, "`list` takes no positional arguments");
    const std::filesystem::path store = options.store_dir.value_or(tq::daemon::shell_data_dir());
    // The default of 100 is for the listing alone; inbox_bulk_decide asks for its own, larger
    // limit.
    auto items = tq::inbox::inbox_list_runner(store, options.limit.value_or(100), options.model_path);
    if (!items.ok()) return failure(items.error());
    std::cout << tq::inbox::list_text(items.value(), store) << std::flush;
    return 0;
  }
  auto target = tq::inbox::resolve_decide_target(options);
  if (!target.ok()) return usage_failure(program, target.error());
  const std::filesystem::path store = options.store_dir.value_or(tq::daemon::shell_data_dir());
  auto decided = tq::inbox::inbox_bulk_decide(store, target.value(), options.model_path, command == "reject");
  // A run with --all that left items undecided is still ok here: it returns 1 without an "Error: "
  // line, its outcomes already printed item by item.
  if (!decided.ok()) return failure(decided.error());
  return decided.value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = "tavelquorn_inbox";
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start of
  // the range past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << tq::inbox::usage_text(program);
    return 0;
  }
  // The same text as for --help, but on standard error and with exit code 2, so a script doesn't
  // take a missing command for success.
  if (args.empty()) {
    std::cerr << tq::inbox::usage_text(program);
    return 2;
  }
  const std::string& command = args[0];
  if (command != "list" && command != "approve" && command != "reject") {
    std::cerr << "unknown subcommand " << tq::base::debug_quoted(command) << "\n\n" << tq::inbox::usage_text(program);
    return 2;
  }
  return run(program, command, std::vector<std::string>(args.begin() + 1, args.end()));
}
