/*
 * Turns an argument vector into one printed report and an exit code. The arguments are parsed into
 * options, the options choose the store folder and the start of the window, and the log opened
 * from that folder makes the summary that is printed as text or JSON. Each stage that fails writes
 * its message to the caller's error stream and ends the run, so later stages can rely on the
 * earlier results.
 */
#include "usage/usage_command.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "base/absent_store.h"
#include "base/text.h"
#include "catalogue/record_json.h"
#include "usage/usage_log.h"
#include "usage/usage_report.h"
#include "usage/usage_summary.h"

namespace tq::usage {
namespace {

constexpr const char* kProgramName = "tavelquorn_usage";
// Only quoted in the message about a missing log; nothing here reads the variable.
constexpr const char* kLoggingVariable = "TAVELQUORN_USAGE_LOG";

// One or more decimal digits after an optional "+", no larger than the
// largest 64-bit value.
std::optional<uint64_t> parse_whole_number(const std::string& text) {
  std::string_view digits = text;
  // Drops one sign only: "+7" is 7, while "++7" and "-7" fail at the digit test and "+" alone is
  // left empty.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a next digit 5 gives
    // exactly the largest value and passes; for 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Both bounds are allowed values. A number too large for 64 bits gets the "whole number" message,
// not the range one.
Result<uint64_t, std::string> bounded_number(const std::string& option, const std::string& text, uint64_t least,
                                             uint64_t most) {
  std::optional<uint64_t> value = parse_whole_number(text);
  if (!value) return make_err(option + " must be a whole number");
  if (*value < least || *value > most) {
    return make_err(option + " must be between " + std::to_string(least) + " and " + std::to_string(most));
  }
  return *value;
}

}  // namespace

Result<UsageOptions, std::string> parse_usage_options(const std::vector<std::string>& args) {
  UsageOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    // Names are checked before a value is asked for, so an unknown last argument is reported as
    // unrecognized, not as lacking a value.
    if (arg != "--store-dir" && arg != "--days" && arg != "--sessions") {
      return make_err("unrecognized argument " + base::debug_quoted(arg));
    }
    if (i + 1 == args.size()) return make_err(arg + " requires a value");
    // The next argument is the value whatever it looks like, and is skipped as an option: "--days
    // --json" fails because "--json" is no number.
    const std::string& value = args[++i];
    if (arg == "--store-dir") {
      options.store_dir = std::filesystem::path(value);
    } else if (arg == "--days") {
      TQ_ASSIGN_OR_RETURN(options.days, bounded_number(arg, value, 1, kUsageMaxDays));
    } else {
      TQ_ASSIGN_OR_RETURN(options.sessions, bounded_number(arg, value, 0, kUsageMaxSessions));
    }
  }
  return options;
}

// Limits and defaults come from the constants the parser uses, so they stay in step. The log's
// pruning goes by kUsageRetentionMs instead, which has to agree with the days named here.
void print_usage(std::ostream& out, const std::string& program) {
  out << "Usage:\n"
      << "  " << program << " [--store-dir <dir>] [--days <1-" << kUsageMaxDays
      << ">] [--sessions <0-" << kUsageMaxSessions << ">] [--json]\n"
      << "\n"
      << "Summarizes TavelQuorn's local tool-call usage log (" << kUsageLogFileName << " in the store directory): \n"
      << "calls per session by tool, recall's empty-result rate, the share of sessions that \n"
      << "called recall, remember saves per session, and error counts. The log holds tool \n"
      << "names, counts, timings, and client name/version only; never memory content.\n"
      << "\n"
      << "--store-dir  defaults to the same location tavelquorn_stdio/the tray/tavelquorn_folders use.\n"
      << "--days       summarize the last N days (default " << kUsageDefaultDays << "; the log keeps "
      << kUsageMaxDays << ").\n"
      << "--sessions   how many recent sessions to break down by tool (default " << kUsageDefaultSessions << ").\n"
      << "--json       print JSON instead (the `usage` MCP tool's `summary` shape).\n";
}

int usage_main(const std::vector<std::string>& argv, const UsageHost& host) {
  // Named as a person types it, whatever path started it.
  const std::string program = kProgramName;
  // Help counts only as the first argument and exits with 0; after another option "-h" is an
  // unrecognized argument and exits with 2.
  if (argv.size() > 1 && (argv[1] == "-h" || argv[1] == "--help")) {
    print_usage(host.out, program);
    return 0;
  }
  // An empty vector has no program name to step over, so both iterators are then the end and the
  // list is empty.
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  auto parsed = parse_usage_options(args);
  if (!parsed.ok()) {
    host.err << parsed.error() << "\n\n";
    print_usage(host.err, program);
    return 2;
  }
  const UsageOptions& options = parsed.value();

  const std::filesystem::path folder = options.store_dir ? *options.store_dir : host.default_store_dir();
  // Used in messages only; UsageLog::open builds the path again from the folder.
  const std::string path = (folder / kUsageLogFileName).string();
  // Without the folder there is no store whose usage could be missing.
  if (std::optional<std::string> absent = base::absent_store_text(folder)) {
    host.err << *absent << "\n";
    return 1;
  }
  auto opened = UsageLog::open(folder);
  if (!opened.ok()) {
    host.err << "couldn't open " << path << ": " << opened.error().message << "\n";
    return 1;
  }
  // An empty optional means the folder has no log file yet. That is an answer, not a failure, so
  // it goes to the output stream with 0, in the same words under --json.
  if (!opened.value()) {
    host.out << "No usage has been recorded yet: " << path
             << " doesn't exist. (It's created on the first tool call a TavelQuorn server handles against this "
                "store, unless "
             << kLoggingVariable << "=off.)\n";
    return 0;
  }
  // The stars go through the optional and then the shared pointer; opened keeps the log alive
  // while this reference is used.
  UsageLog& log = **opened.value();

  const uint64_t since = usage_window_start(host.now_unix_ms(), options.days);
  auto summary = log.summary(since, options.sessions);
  if (!summary.ok()) {
    host.err << "couldn't read " << path << ": " << summary.error().message << "\n";
    return 1;
  }

  if (options.json) {
    // The whole text is built before any of it is written, so a failed encoding leaves the output
    // stream untouched.
    std::string text;
    try {
      text = catalogue::to_json(summary.value()).dump(2);
    } catch (const catalogue::Json::exception& failure) {
      host.err << "couldn't encode the summary as JSON: " << failure.what() << "\n";
      return 1;
    }
    host.out << text << "\n";
  } else {
    host.out << print_usage_report(summary.value());
  }
  // Hands on what the caller's stream still buffers before the exit code is given.
  host.out.flush();
  return 0;
}

}  // namespace tq::usage
