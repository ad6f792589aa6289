// A note vault's own list of paths to leave out ("userIgnoreFilters" in
// ".obsidian/app.json") together with the connector's excluded folder names:
// ignored paths are neither ingested nor linked. Filters and paths compare
// in key form (base::normalize_nfc: NFC, then lowercase); a filter is a
// prefix of the path or of any of its components, without wildcards.
// Excluded names are kept in key form too, so "Private" excludes "private"
// and a name written Windows-style, "Templates\Daily", "templates/daily".
// Built once per scan; read-only afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tq::ingest {

inline constexpr uint64_t kAppJsonMaxBytes = 1000000;

struct VaultIgnoreFilters {
  std::vector<std::string> filters;
  std::vector<std::string> excluded_names;  // notes::normalize_ignore_patterns of the names
};

VaultIgnoreFilters vault_ignore_filters(const std::filesystem::path& root, const std::vector<std::string>& excluded);

bool is_ignored(const VaultIgnoreFilters& filters, std::string_view relative_path, bool is_folder);
// Some filter is a prefix of the text or follows a "/" in it.
bool matches_ignore_filter(const std::vector<std::string>& filters, std::string_view text);

}  // namespace tq::ingest
