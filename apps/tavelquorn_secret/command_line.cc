/*
 * Splits the arguments at the first "--", then takes the options out of the tool's own words. What
 * is left is the verb and its operands, which is why choose_verb can go by exact word counts and
 * needs the options removed first.
 */
#include "command_line.h"

#include <algorithm>

namespace tq::secret_tool {
namespace {

// Removes the first occurrence of `option` and says whether there was one.
bool take_flag(std::vector<std::string>& words, const char* option) {
  auto found = std::ranges::find(words, option);
  if (found == words.end()) return false;
  words.erase(found);
  return true;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  auto split = std::ranges::find(args, "--");
  line.words.assign(args.begin(), split);
  // `run A --no-ask -- prog --local` gives words {run, A}, command {prog, --local}, no_ask true
  // and local false.
  if (split != args.end()) line.command.assign(split + 1, args.end());

  // Taken before the flags, so a reason that looks like one stays a reason: `--why --local` sets
  // why to "--local" and leaves local false.
  auto why = std::ranges::find(line.words, "--why");
  if (why != line.words.end()) {
    if (why + 1 != line.words.end()) {
      line.why = *(why + 1);
      line.words.erase(why, why + 2);
    } else {
      line.words.erase(why);
    }
  }
  line.no_ask = take_flag(line.words, "--no-ask");
  line.local = take_flag(line.words, "--local");
  return line;
}

Verb choose_verb(const std::vector<std::string>& words) {
  if (words.empty() || (words.size() == 1 && words[0] == "list")) return Verb::kList;
  if (words.size() == 2) {
    if (words[0] == "set") return Verb::kSet;
    if (words[0] == "run") return Verb::kRun;
    if (words[0] == "send") return Verb::kSend;
    if (words[0] == "delete") return Verb::kDelete;
    if (words[0] == "request") return Verb::kRequest;
  }
  // Counts must match exactly: `allow A` has two words and ends as kUsage.
  if (words.size() == 3) {
    if (words[0] == "disallow") return Verb::kDisallow;
    if (words[0] == "local") return Verb::kLocal;
    if (words[0] == "allow") return Verb::kAllow;
  }
  return Verb::kUsage;
}

bool asks_for_help(const std::vector<std::string>& args) {
  return !args.empty() && (args.front() == "-h" || args.front() == "--help");
}

}  // namespace tq::secret_tool
