/*
 * Brings vault names, ignore patterns and note lines into the plain forms that other code compares
 * or stores. Both pattern functions trim white space first and then share one key builder,
 * differing in whether trailing slashes go and whether "/regex/" entries are skipped. Input that
 * comes to nothing is dropped, while note lines are all kept, even empty ones.
 */
#include "notes/vault_paths.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode_case.h"
#include "notes/text_scan.h"

namespace tq::notes {

namespace {

// A trimmed pattern with "\" made "/" and its leading "/" removed (its
// trailing ones too when asked), in key form; empty when nothing is left.
std::string pattern_key(std::string text, bool strip_trailing) {
  // Done before the slashes are stripped, so that a leading "\" goes as well.
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (strip_trailing && !rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest.empty() ? std::string() : base::normalize_nfc(rest);
}

}  // namespace

void collect_top_level_names(const std::vector<std::string>& paths, std::set<std::string>& names) {
  for (const std::string& path : paths) {
    std::string_view t = base::trim_unicode_space(path);
    while (!t.empty() && (t.front() == '/' || t.front() == '\\')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    // A separator still left means a nested path: "/Daily/" gives "daily", while "a/b" is skipped.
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
    // At least one character must stand between the slashes. "/" and "//" pass this test, come out
    // of pattern_key empty and are dropped below.
    if (text.size() >= 3 && text.front() == '/' && text.back() == '/') continue;
    std::string key = pattern_key(std::move(text), /*strip_trailing=*/false);
    if (!key.empty()) out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> normalize_ignore_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& pattern : patterns) {
    std::string key = pattern_key(std::string(base::trim_unicode_space(pattern)), /*strip_trailing=*/true);
    if (!key.empty()) out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> lines_without_block_references(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    const std::string_view trimmed = base::trim_trailing_unicode_space(line);
    // Only the last " ^" counts, so "x ^a ^b" loses just "^b". In "2 ^ 3" the id would be " 3",
    // whose blank makes it invalid, and the line stays whole.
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
    // The untrimmed line, so white space at the end survives where no reference was cut.
    out.emplace_back(line);
  }
  return out;
}

}  // namespace tq::notes
