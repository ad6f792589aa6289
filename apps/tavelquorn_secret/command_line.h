// The secrets tool's command line: the tool's own words up to the first
// "--", the command to run after it, and the three options taken out of the
// tool's words (each at its first occurrence only, so a second one stays a
// word and leads to the usage text). Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tq::secret_tool {

inline constexpr const char* kUsage =
    "the commands are: set, list, delete, request, send, local, allow, disallow, run; \"tavelquorn_secret --help\" "
    "shows how to use each";

// What --help prints.
inline constexpr const char* kHelp =
    R"(Usage:
  tavelquorn_secret [list]                 saved and wanted keys
  tavelquorn_secret set NAME [--local]     save a key pasted at the terminal
  tavelquorn_secret delete NAME            remove a saved key (at a terminal)
  tavelquorn_secret request NAME [--why REASON]
                                           ask the owner to save a key
  tavelquorn_secret send on|off|status     send keys to the account's other computers
  tavelquorn_secret local NAME on|off      keep a key on this computer only
  tavelquorn_secret allow NAME PROGRAM     let a program be given a key (asked at a terminal)
  tavelquorn_secret disallow NAME PROGRAM  withdraw that
  tavelquorn_secret run NAME[,NAME...] [--no-ask] -- COMMAND [ARGS...]
                                           run COMMAND with the keys in its environment

Exit code 0 on success, 1 on a refusal, and for run the exit code of COMMAND.
)";

struct CommandLine {
  std::vector<std::string> words;    // the tool's words left after the options
  std::vector<std::string> command;  // after the first "--"
  std::optional<std::string> why;    // "--why" and the word after it
  bool no_ask = false;
  bool local = false;
};

CommandLine parse_command_line(const std::vector<std::string>& args);

// "-h" or "--help" as the first of the tool's words.
bool asks_for_help(const std::vector<std::string>& args);

enum class Verb { kList, kSet, kDelete, kRequest, kSend, kRun, kLocal, kAllow, kDisallow, kUsage };

// By the number of words, then the first word.
Verb choose_verb(const std::vector<std::string>& words);

}  // namespace tq::secret_tool
