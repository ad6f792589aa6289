// tavelquorn_stdio: the command that AI clients' configurations start. With
// no argument it is the stdio bridge of their MCP entries (bridge.h); with
// --claude-code-hook it is the Claude Code plugin's prompt hook
// (claude_code_hook.h). Both reach the daemon of the store folder, starting
// one when none serves it.
#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "bridge.h"
#include "claude_code_hook.h"
#include "platform/child_process.h"

namespace {

constexpr std::string_view kUsage =
    R"(Usage: tavelquorn_stdio [--claude-code-hook | --help]

TavelQuorn's MCP server for AI clients. A client's MCP entry runs it with no
arguments: it speaks MCP on standard input and output and passes every
message to the TavelQuorn daemon of your store, starting the daemon when
none is running.

  --claude-code-hook  Claude Code's prompt hook: reads the hook's JSON on
                      standard input and prints the memories TavelQuorn
                      recalls for the prompt, or nothing. It always exits 0,
                      so a prompt is never blocked; a reason for printing
                      nothing goes to standard error.
  --help              Print this help.

Settings come from the environment:
  TAVELQUORN_DIR           the store folder (default: TavelQuorn's data folder)
  TAVELQUORN_PARTITION     the partition this client works in
  TAVELQUORN_CLIENT_TOKEN  the client token, when TavelQuorn requires one
                           ("tavelquorn_admin setup tokens" writes them)
)";

}  // namespace

int main(int argc, char** argv) {
  tq::base::set_log_tag("tavelquorn_stdio");
  const std::string_view option = argc > 1 ? argv[1] : "";
  if (argc > 2 || (argc == 2 && option != "--claude-code-hook" && option != "--help" && option != "-h")) {
    // A hook must never stop a prompt, whatever else it was given.
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--claude-code-hook") {
        tq::base::log_line("no memories added: unexpected arguments beside --claude-code-hook");
        return 0;
      }
    }
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (option == "--help" || option == "-h") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  tq::platform::ignore_sigpipe();
  if (option == "--claude-code-hook") return tq::stdio::run_claude_code_hook();
  return tq::stdio::run_bridge();
}
