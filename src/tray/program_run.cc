/*
 * Runs a helper program to its end and tidies the text it printed. run_to_end fills one
 * ProgramOutcome: it starts the child, drains both output pipes at the same time, then collects
 * the exit status. The two text functions work on such output afterwards; last_nonblank_line
 * repairs the bytes through replace_invalid_utf8 before it splits and trims.
 */
#include "tray/program_run.h"

#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/text.h"
#include "platform/read_capped.h"

namespace tq::tray {
namespace {

// Applies to each stream separately, so one run can hold up to 8 MiB of output and 8 MiB of
// errors.
constexpr size_t kOutputCap = 8u << 20;

}  // namespace

ProgramOutcome run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& set_env) {
  ProgramOutcome outcome;
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  if (!set_env.empty()) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      bool replaced = false;
      // The "=" is part of the match, so setting FOO drops an inherited FOO=1 but keeps FOOBAR=1.
      for (const auto& [name, value] : set_env) replaced = replaced || text.starts_with(name + "=");
      if (!replaced) env.emplace_back(text);
    }
    for (const auto& [name, value] : set_env) env.push_back(name + "=" + value);
    options.env = std::move(env);
  }
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::pipe();
  options.stderr_redirect = platform::StdioRedirect::pipe();
  auto child = platform::spawn_process(options);
  if (!child.ok()) {
    // Output stays empty here, and start_error alone makes ok() false.
    outcome.start_error = child.error().message;
    return outcome;
  }
  platform::UniqueFd err_pipe = std::move(child.value().stderr_pipe());
  // Standard error needs its own thread: read one after the other, a child that fills the pipe not
  // being read would block and never close the other one. The thread writes only outcome.err, and
  // the join comes before the outcome is returned.
  std::thread err_reader([&] {
    auto read = platform::read_capped(err_pipe, kOutputCap);
    if (read.ok()) outcome.err = std::move(read.value().data);
  });
  auto out = platform::read_capped(child.value().stdout_pipe(), kOutputCap);
  err_reader.join();
  if (out.ok()) outcome.out = std::move(out.value().data);
  // Closed before the wait, so that a child still writing to standard output after reading ended
  // gets a failed write instead of blocking on a full pipe.
  child.value().stdout_pipe().reset();
  auto status = child.value().wait();
  if (status.ok()) {
    outcome.status = status.value();
  } else {
    // A wait that failed is recorded as exit code -1, so it can't pass for a normal exit with code
    // 0.
    outcome.status = {platform::ExitStatus::Kind::kExited, -1};
  }
  return outcome;
}

std::string replace_invalid_utf8(const std::string& text) {
  if (base::is_valid_utf8(text)) return text;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = base::decode_utf8_at(text, i, c);
    if (length == 0) {
      // One U+FFFD for each byte that can't be decoded, moving on by a single byte: "a", 0xFF,
      // 0xFE, "b" becomes "a", two replacement characters, "b". The step of one also keeps the
      // loop from standing still on a length of 0.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string last_nonblank_line(const std::string& text) {
  std::istringstream lines(replace_invalid_utf8(text));
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    const std::string_view trimmed = base::trim_unicode_space(line);
    // Copied, because the trimmed view points into `line`, which the next getline overwrites. For
    // "done", then a line of spaces, the result is "done".
    if (!trimmed.empty()) last = std::string(trimmed);
  }
  return last;
}

}  // namespace tq::tray
