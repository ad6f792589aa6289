// Running one helper program to its end, as every tray action that uses a
// sibling program (or curl) does: started by absolute path with an argument
// list (never a shell), standard input on the null device, both output
// streams collected up to a cap, and the caller blocked until it ends. The
// environment is this process's, with the given variables set on top.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace tq::tray {

struct ProgramOutcome {
  std::optional<std::string> start_error;  // the program could not be started
  platform::ExitStatus status;
  std::string out;
  std::string err;
  bool ok() const { return !start_error && status.success(); }
};

ProgramOutcome run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& set_env = {});

// The last line of `text` that is not blank after trimming, trimmed (text
// that is not UTF-8 has its bad bytes replaced first); empty when none.
std::string last_nonblank_line(const std::string& text);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(const std::string& text);

}  // namespace tq::tray
