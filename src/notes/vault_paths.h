// Small text and path operations that the ingest and vault code share: the
// single-component names among folder paths, the usable entries of a vault's
// ignore filters, a connector's excluded folder names in the form they are
// compared in, and note lines without trailing block references. (ZIP
// members are read by the document readers, sources/zip_member.h.)
// Pure functions.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq::notes {

// Each path trimmed of white space and of "/" and "\" at both ends and
// lowercased; added when not empty and without a separator.
void collect_top_level_names(const std::vector<std::string>& paths, std::set<std::string>& names);

// The usable entries of a "userIgnoreFilters" array: strings only, trimmed,
// "/regex/" entries skipped, "\" made "/", leading "/" removed, in key form
// (base::normalize_nfc), empty ones skipped.
std::vector<std::string> ignore_filter_entries(const nlohmann::json& filters);

// Each pattern trimmed, "\" made "/", every leading and trailing "/"
// removed, in key form; empty ones skipped. "  \Templates\Daily\  " gives
// "templates/daily", the form a folder's relative path is compared in.
std::vector<std::string> normalize_ignore_patterns(const std::vector<std::string>& patterns);

// The text's lines, each without a trailing block reference (" ^id", id of
// ASCII letters, digits and "-") and the white space before it.
std::vector<std::string> lines_without_block_references(std::string_view text);

}  // namespace tq::notes
