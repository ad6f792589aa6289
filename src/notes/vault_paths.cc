#include "notes/vault_paths.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode_case.h"
#include "notes/text_scan.h"

namespace tq::notes {

void collect_top_level_names(const std::vector<std::string>& paths, std::set<std::string>& names) {
  for (const std::string& path : paths) {
    std::string_view t = base::trim_unicode_space(path);
    while (!t.empty() && (t.front() == '/' || t.front() == '\\')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    if (t.empty() || t.find_first_of("/\\") != std::string_view::npos) continue;
    names.insert(base::full_lowercase(t));
  }
}

std::vector<std::string> ignore_filter_entries(const nlohmann::json& filters) {
  std::vector<std::string> out;
  if (!filters.is_array()) return out;
  for (const nlohmann::json& element : filters) {
    if (!element.is_string()) continue;
    const std::string& raw = element.get_ref<const std::string&>();
    std::string text(base::trim_unicode_space(raw));
    if (text.empty()) continue;
    if (text.size() >= 3 && text.front() == '/' && text.back() == '/') continue;
    std::replace(text.begin(), text.end(), '\\', '/');
    const size_t first = text.find_first_not_of('/');
    if (first == std::string::npos) continue;
    std::string key = base::normalize_nfc(std::string_view(text).substr(first));
    if (!key.empty()) out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> lines_without_block_references(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    const std::string_view trimmed = base::trim_trailing_unicode_space(line);
    const size_t caret = trimmed.rfind(" ^");
    if (caret != std::string_view::npos) {
      const std::string_view id = trimmed.substr(caret + 2);
      const bool valid = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      });
      if (valid) {
        out.emplace_back(base::trim_trailing_unicode_space(trimmed.substr(0, caret)));
        continue;
      }
    }
    out.emplace_back(line);
  }
  return out;
}

}  // namespace tq::notes
