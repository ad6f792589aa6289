// tavelquorn_secret: the user's saved keys (API keys and the like) on this
// computer, from a terminal or an assistant's shell.
//
//   tavelquorn_secret [list]                 saved and wanted keys
//   tavelquorn_secret set NAME [--local]     save a key pasted at the terminal
//   tavelquorn_secret delete NAME            remove a saved key (at a terminal)
//   tavelquorn_secret request NAME [--why REASON]
//                                            ask the owner to save a key
//   tavelquorn_secret send on|off|status     send keys to the account's other computers
//   tavelquorn_secret local NAME on|off      keep a key on this computer only
//   tavelquorn_secret allow NAME PROGRAM     let a program be given a key (asked at a terminal)
//   tavelquorn_secret disallow NAME PROGRAM  withdraw that
//   tavelquorn_secret run NAME[,NAME...] [--no-ask] -- COMMAND [ARGS...]
//                                            run COMMAND with the keys in its environment
//
// Results go to standard output; prompts and questions to standard error
// and the terminal. Exit code 0 on success, 1 on a refusal (written as
// "tavelquorn_secret: <message>"), and for run the exit code of COMMAND.
// The tool works on the account folder directly and talks to no service.
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "local_state/well_known_paths.h"
#include "run_command.h"

namespace tq::secret_tool {
namespace {

int secret_exit_with_error(const std::string& message) {
  std::cout.flush();
  std::cerr << "tavelquorn_secret: " << message << "\n";
  return 1;
}

Refusal run_verb(ToolContext& context, const CommandLine& line) {
  const std::vector<std::string>& w = line.words;
  switch (choose_verb(w)) {
    case Verb::kList: return list_keys(context);
    case Verb::kSet: return set_key(context, w[1], line.local);
    case Verb::kDelete: return delete_key(context, w[1]);
    case Verb::kRequest: return request_key(context, w[1], line.why.value_or(""));
    case Verb::kSend: return send_keys(context, w[1]);
    case Verb::kRun: return run_with_keys(context, w[1], line.command, line.no_ask);
    case Verb::kLocal: return local_key(context, w[1], w[2]);
    case Verb::kAllow: return allow_key(context, w[1], w[2]);
    case Verb::kDisallow: return disallow_key(context, w[1], w[2]);
    case Verb::kUsage: break;
  }
  return std::string(kUsage);
}

int secret_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (asks_for_help(args)) {
    std::cout << kHelp;
    return 0;
  }
  const CommandLine line = parse_command_line(args);
  const std::filesystem::path folder = daemon::account_dir();
  ToolContext context{folder, account::UserKeys::open(folder)};
  if (Refusal refused = run_verb(context, line)) return secret_exit_with_error(*refused);
  return 0;
}

}  // namespace
}  // namespace tq::secret_tool

int main(int argc, char** argv) { return tq::secret_tool::secret_main(argc, argv); }
