/*
 * Looks a program up in a search path and starts a program in this process's place. The argument
 * and environment arrays hold pointers into strings owned elsewhere, with no copies made, so those
 * strings must stay unchanged until execve has run.
 */
#include "platform/program_exec.h"

#include <unistd.h>

#include <cstring>
#include <system_error>

extern char** environ;

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

std::string_view name_of(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  // An entry without "=" counts as all name.
  return equals ? std::string_view(entry, static_cast<size_t>(equals - entry)) : std::string_view(entry);
}

bool named_later(std::span<const char* const> added, size_t from, std::string_view name) {
  for (size_t i = from; i < added.size(); ++i) {
    if (name_of(added[i]) == name) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_in_search_path(std::string_view name, std::string_view search_path) {
  size_t start = 0;
  // For "/a:/b" (size 5) `start` goes 0, 3, 6 and the loop ends; after a trailing colon it equals
  // the size and yields one empty entry, which is skipped.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view folder = search_path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(std::string(folder)) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

PlatformError replace_process(const fs::path& program, const std::vector<std::string>& argv,
                              std::span<const char* const> added) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<char*> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    // Names are compared whole: adding "PATH=x" drops the inherited PATH but keeps PATHEXT.
    if (!named_later(added, 0, name_of(*entry))) env.push_back(*entry);
  }
  for (size_t i = 0; i < added.size(); ++i) {
    // Of A=1, B=2, A=3 the first finds a later A and is left out, so B=2, A=3 remain.
    if (!named_later(added, i + 1, name_of(added[i]))) env.push_back(const_cast<char*>(added[i]));
  }
  env.push_back(nullptr);
  ::execve(program.c_str(), args.data(), env.data());
  return last_os_error();
}

}  // namespace tq::platform
