// How a program answers a command line it cannot take: its usage on standard
// error, then one "Error: " line with the reason quoted, and the exit code
// that program gives such a line. A program that documents none of its own
// uses kUsageExitCode, so that a script tells a mistyped command from a
// failed one; the tools whose refusals have always ended with the code of
// any failure keep it, since scripts written against them test for it.
// Writes only to the stream it is given.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tq::base {

inline constexpr int kUsageExitCode = 2;
inline constexpr int kFailureExitCode = 1;

// Writes `usage`, then "Error: " and `reason` quoted, to `err`; returns
// `exit_code`.
int refuse_usage(std::ostream& err, std::string_view usage, std::string_view reason, int exit_code);

// "unrecognized argument " and the argument quoted.
std::string unrecognized_argument(std::string_view argument);

// Whether `word` is written as an option ("-x", "--name"): a lone "-" is not.
bool is_option_word(std::string_view word);

}  // namespace tq::base
