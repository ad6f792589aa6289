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
    "the commands are: set, list, delete, request, send, local, allow, disallow, run (see the top of "
    "apps/tavelquorn_secret/main.cc)";

struct CommandLine {
  std::vector<std::string> words;    // the tool's words left after the options
  std::vector<std::string> command;  // after the first "--"
  std::optional<std::string> why;    // "--why" and the word after it
  bool no_ask = false;
  bool local = false;
};

CommandLine parse_command_line(const std::vector<std::string>& args);

enum class Verb { kList, kSet, kDelete, kRequest, kSend, kRun, kLocal, kAllow, kDisallow, kUsage };

// By the number of words, then the first word.
Verb choose_verb(const std::vector<std::string>& words);

}  // namespace tq::secret_tool
