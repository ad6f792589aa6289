/*
 * Formats command-line refusals, quoting the reason and the argument but writing the usage text
 * exactly as given.
 */
#include "base/usage_refusal.h"

#include "base/text.h"

namespace tq::base {

int refuse_usage(std::ostream& err, std::string_view usage, std::string_view reason, int exit_code) {
  err << usage << "Error: " << debug_quoted(reason) << "\n";
  err.flush();
  return exit_code;
}

std::string unrecognized_argument(std::string_view argument) {
  return "unrecognized argument " + debug_quoted(argument);
}

// The size test also keeps front() off an empty word; "-5" counts as an option.
bool is_option_word(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

}  // namespace tq::base
