/*
 * Reads the words in one pass, then checks for a missing id and last for the confirmation; the
 * first problem met is the one reported.
 */
#include "command_line.h"

#include "base/text.h"

namespace tq::folders {

Result<ForgetCommand, std::string> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "forget") {
    return make_err(std::string("expected `forget <connector-id> --yes [--store-dir <dir>]`"));
  }
  ForgetCommand command;
  bool have_id = false;
  bool confirmed = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--yes") {
      confirmed = true;
    } else if (arg == "--store-dir") {
      if (i + 1 == args.size() || args[i + 1].empty()) return make_err(std::string("--store-dir requires a value"));
      // Stepping past the value keeps the loop from taking the folder for the connector id.
      command.store_dir = fs::path(args[++i]);
    } else if (!have_id && !arg.starts_with("-")) {
      // A second plain word is an error: `forget a b --yes` stops at "b".
      command.connector_id = arg;
      have_id = true;
    } else {
      return make_err("unexpected argument: \"" + arg + "\"");
    }
  }
  // An id made only of spaces counts as missing, but an accepted id is kept untrimmed.
  if (!have_id || base::trim_unicode_space(command.connector_id).empty()) {
    return make_err(std::string("forget needs a connector id"));
  }
  if (!confirmed) {
    return make_err("add --yes to confirm: forgetting connector \"" + command.connector_id +
                    "\" removes everything read from it");
  }
  return command;
}

}  // namespace tq::folders
