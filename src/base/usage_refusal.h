// How every program answers an argument it does not take: its usage on
// standard error, then one "Error: " line with the reason quoted, and exit
// code 2, so that a script tells a mistyped command from a failed one.
// Writes only to the stream it is given.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tq::base {

inline constexpr int kUsageExitCode = 2;

// Writes `usage`, then "Error: " and `reason` quoted, to `err`; returns
// kUsageExitCode.
int refuse_usage(std::ostream& err, std::string_view usage, std::string_view reason);

// "unrecognized argument " and the argument quoted.
std::string unrecognized_argument(std::string_view argument);

// Whether `word` is written as an option ("-x", "--name"): a lone "-" is not.
bool is_option_word(std::string_view word);

}  // namespace tq::base
