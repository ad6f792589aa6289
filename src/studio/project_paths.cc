/*
 * Decides which slugs, ids and relative paths may name something in a project, refusing a bad one
 * with false or an error. clean_relative_path splits a path at '/' and puts the components it
 * keeps through component_is_refused, so a caller gets a list it can walk one folder at a time.
 * join_components turns such a list back into one path. No state is kept between calls.
 */
#include "studio/project_paths.h"

#include <cstdint>

#include "base/file_names.h"
#include "base/random.h"
#include "base/text.h"
#include "crypto/bytes.h"

namespace tq::studio {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string unsafe_path_message(std::string_view path) { return "unsafe file path " + base::debug_quoted(path); }

// The component must not be empty, since front() and back() are undefined on an empty view;
// clean_relative_path skips empty ones before calling.
bool component_is_refused(std::string_view component) {
  if (component.front() == '.' && component != ".well-known") return true;
  // Windows drops trailing blanks and dots, so "a.txt." would reach the same file as "a.txt".
  if (component.back() == ' ' || component.back() == '.') return true;
  if (base::is_reserved_device_name(component)) return true;
  const std::string lower = base::ascii_lower(component);
  if (lower == ".tavelquorn") return true;
  // The short alias a FAT or NTFS volume gives ".tavelquorn" would reach the
  // same folder once the project is copied onto one.
  return lower.size() >= 7 && lower.starts_with("tavelq~");
}

}  // namespace

bool is_valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 63) return false;
  if (slug.front() == '-' || slug.back() == '-') return false;
  for (char c : slug) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return !base::is_reserved_device_name(slug);
}

bool is_project_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

std::string new_project_id() {
  uint8_t bytes[16];
  base::fill_random(bytes, sizeof bytes);
  return crypto::to_hex(crypto::ByteView(bytes, sizeof bytes));
}

Result<std::vector<std::string>, std::string> clean_relative_path(std::string_view path) {
  if (path.empty()) return make_err(unsafe_path_message(path));
  // The length 3 keeps the leading NUL in the set; without it the view would stop there and be
  // empty, and no character would be refused.
  if (path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) {
    return make_err(unsafe_path_message(path));
  }
  if (path.front() == '/') return make_err(unsafe_path_message(path));
  std::vector<std::string> components;
  size_t start = 0;
  // With "a//b/" the components are "a", "", "b" and "", which leaves "a" and "b". The last round
  // puts start one past the size, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == ".." || component_is_refused(component)) return make_err(unsafe_path_message(path));
    components.emplace_back(component);
  }
  if (components.empty()) return make_err(unsafe_path_message(path));
  return components;
}

std::string join_components(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& component : components) {
    // Relies on a first component that is not empty, as clean_relative_path ensures; an empty one
    // would get no '/' after it.
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

}  // namespace tq::studio
