/*
 * Collects the names and prefixes a vault leaves out and tests relative paths against them.
 * Loading is best effort: a settings file that is missing, oversized or malformed leaves the
 * prefix list empty and reports no error. The tests then work on the normalized path, with folders
 * judged by more rules than files.
 */
#include "ingest/vault_ignore.h"

#include <nlohmann/json.hpp>

#include "base/unicode_case.h"
#include "ingest/root_files.h"
#include "notes/vault_paths.h"

namespace tq::ingest {

VaultIgnoreFilters vault_ignore_filters(const std::filesystem::path& root, const std::vector<std::string>& excluded) {
  VaultIgnoreFilters out;
  // Filled before the file is touched, so each early return below still carries the connector's
  // excluded names.
  out.excluded_names = notes::normalize_ignore_patterns(excluded);
  auto file = open_file_below(root, ".obsidian/app.json");
  if (!file.ok() || static_cast<uint64_t>(file->st.st_size) > kAppJsonMaxBytes) return out;
  auto bytes = read_opened_file(*file, kAppJsonMaxBytes);
  // The size is checked again on the bytes read, because the file may have grown since its size
  // was taken.
  if (!bytes.ok() || bytes->size() > kAppJsonMaxBytes) return out;
  const nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  const auto filters = doc.find("userIgnoreFilters");
  if (filters != doc.end() && filters->is_array()) out.filters = notes::ignore_filter_entries(*filters);
  return out;
}

bool matches_ignore_filter(const std::vector<std::string>& filters, std::string_view text) {
  for (const std::string& f : filters) {
    if (text.starts_with(f)) return true;
    // Retries the prefix after each slash: "draft" matches "notes/drafts/a.md" at "drafts/a.md".
    for (size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
      if (text.substr(slash + 1).starts_with(f)) return true;
    }
  }
  return false;
}

bool is_ignored(const VaultIgnoreFilters& filters, std::string_view relative_path, bool is_folder) {
  if (filters.filters.empty() && filters.excluded_names.empty()) return false;
  const std::string key = base::normalize_nfc(relative_path);
  // Excluded names are not tested for files, so a file below an excluded folder is caught only by
  // testing that folder.
  if (!is_folder) return matches_ignore_filter(filters.filters, key);
  const size_t slash = key.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
  for (const std::string& name : filters.excluded_names) {
    // "private" matches at any depth through the last component, but "templates/daily" only as the
    // whole path from the root.
    if (name == key || name == last) return true;
  }
  // The added slash lets a filter written as "archive/" match the folder "archive" itself.
  return matches_ignore_filter(filters.filters, key + "/");
}

}  // namespace tq::ingest
