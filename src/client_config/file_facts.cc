/*
 * Answers yes-or-no questions about paths and texts through the error-code overloads, so a
 * file-system error reads as no instead of throwing.
 */
#include "client_config/file_facts.h"

#include <system_error>

namespace tq::client_config {

namespace fs = std::filesystem;

bool is_ascii_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // Links aren't followed: a dangling link passes here but fails path_exists.
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace tq::client_config
