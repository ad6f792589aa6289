/*
 * Resolves a command word once into both the path that run_with_keys starts and the text it checks
 * grants against, so the program allowed is the program run.
 */
#include "program_resolve.h"

#include <optional>
#include <system_error>

#include "base/settings.h"
#include "base/text.h"
#include "key_entry.h"
#include "platform/program_exec.h"

namespace tq::secret_tool {

namespace fs = std::filesystem;

Result<ResolvedProgram, std::string> resolve_program(std::string_view word) {
  const auto refused = [&] { return make_err("couldn't find a program called " + shown(word)); };
  std::optional<fs::path> found;
  if (word.find('/') != std::string_view::npos) {
    std::error_code ec;
    const fs::path named{std::string(word)};
    const fs::file_status status = fs::status(named, ec);
    // Execute permission is not checked here; a directory is refused.
    if (!ec && fs::exists(status) && !fs::is_directory(status)) found = named;
  } else if (auto search_path = base::env_bytes_now("PATH")) {
    found = platform::find_in_search_path(word, *search_path);
  }
  if (!found) return refused();
  std::error_code ec;
  fs::path canonical = fs::canonical(*found, ec);
  // If the canonical path can't be had, the path as found serves as both path and text.
  if (ec) canonical = *found;
  std::string text = canonical.string();
  if (!base::is_valid_utf8(text)) return refused();
  return ResolvedProgram{std::move(canonical), std::move(text)};
}

}  // namespace tq::secret_tool
