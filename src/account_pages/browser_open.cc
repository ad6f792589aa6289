/*
 * Hands a web address or a folder to xdg-open and waits for it to end. Addresses must pass a
 * prefix, host and character check before a process is started; folders skip that check and are
 * made absolute instead. Both go through one launcher routine, whose result counts for addresses
 * and is dropped for folders.
 */
#include "account_pages/browser_open.h"

#include <cstdlib>

#include "platform/child_process.h"
#include "platform/program_exec.h"

namespace tq::account_pages {

namespace {

constexpr std::string_view kHttpsPrefix = "https://";

// Runs the launcher with the one argument and waits for its end.
bool run_launcher(const std::string& argument) {
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr) return false;
  const auto launcher = platform::find_in_search_path("xdg-open", search_path);
  if (!launcher) return false;
  platform::SpawnOptions options;
  options.program = *launcher;
  options.args = {argument};
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::null();
  options.stderr_redirect = platform::StdioRedirect::null();
  auto child = platform::spawn_process(options);
  if (!child.ok()) return false;
  return child.value().wait().ok();
}

}  // namespace

bool is_openable_page(std::string_view url) {
  if (!url.starts_with(kHttpsPrefix)) return false;
  // Bytes of 0x80 and above are refused whether char is signed (negative, so under 0x20) or
  // unsigned (over 0x7f).
  for (const char c : url) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  const std::string_view rest = url.substr(kHttpsPrefix.size());
  const size_t host_end = rest.find_first_of("/?#");
  return host_end != 0 && !rest.empty();
}

bool open_in_browser(std::string_view url) {
  if (!is_openable_page(url)) return false;
  return run_launcher(std::string(url));
}

Status<std::string> open_browser_or_show(const std::optional<std::string>& url) {
  if (!url) return make_err(std::string("The server sent no page to open."));
  if (open_in_browser(*url)) return {};
  return make_err("Couldn't open your browser. The page is " + *url);
}

void show_in_explorer(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return;
  run_launcher(absolute.string());
}

}  // namespace tq::account_pages
