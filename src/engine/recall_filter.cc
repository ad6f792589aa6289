/*
 * Tests one filter-index entry against a recall's filter, and reads the scope text and the tags
 * that such a filter depends on. In matches the conditions run in turn and the first failure
 * rejects the entry, so they combine as AND, and a condition left unset passes. matches_place
 * repeats the scope, partition and branch tests, so a change to one of them must keep both methods
 * in step. is_empty and narrows_by_place_and_one_tag look at the filter alone, and a new condition
 * in matches has to be reflected in them too.
 */
#include "engine/recall_filter.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode_case.h"

namespace tq::engine {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool scope_passes(const RecallScope& scope, const FilterEntry& entry) {
  if (std::holds_alternative<ScopeUser>(scope)) return !entry.has_provenance();
  if (std::holds_alternative<ScopeConnectors>(scope)) return entry.has_provenance();
  if (const auto* one = std::get_if<ScopeConnector>(&scope)) {
    // has_provenance comes first because connector_id is dereferenced right after it.
    return entry.has_provenance() && *entry.connector_id == one->connector_id;
  }
  return true;
}

bool branch_passes(const BranchScope& scope, const FilterEntry& entry) {
  // An entry without a branch passes under BranchNamed too, and the tests below can then
  // dereference entry.branch.
  if (!entry.branch) return true;
  if (const auto* current = std::get_if<BranchCurrent>(&scope)) {
    // Only an entry whose connector is in the map can be rejected here. With {r1: main}, an entry
    // of r1 on dev fails, while one of r2 on dev passes because its current branch is not known.
    if (!entry.has_provenance() || current->branches.empty()) return true;
    auto it = current->branches.find(*entry.connector_id);
    return it == current->branches.end() || *entry.branch == it->second;
  }
  if (const auto* named = std::get_if<BranchNamed>(&scope)) return *entry.branch == named->name;
  return true;
}

bool object_type_passes(const std::vector<std::string>& wanted, const FilterEntry& entry) {
  std::optional<std::string> type = entry.object_type;
  if (!type) type = object_type_from_tags(entry.tags);
  if (!type) return false;
  // Only the entry's side is normalized, so a wanted type must already be trimmed and lower-case
  // to match.
  const std::string normal = base::full_lowercase(base::trim_unicode_space(*type));
  return contains(wanted, normal);
}

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

bool RecallFilter::is_empty() const {
  // BranchCurrent with an empty map counts as open because branch_passes lets each entry through
  // in that case.
  const bool branch_open = std::holds_alternative<BranchAll>(branch_scope) ||
                           (std::holds_alternative<BranchCurrent>(branch_scope) &&
                            std::get<BranchCurrent>(branch_scope).branches.empty());
  return std::holds_alternative<ScopeAll>(scope) && tags_any.empty() && tags_none.empty() && object_types.empty() &&
         !partition && !folder && !created_after && !created_before && branch_open;
}

bool RecallFilter::matches_place(const FilterEntry& entry) const {
  return scope_passes(scope, entry) && (!partition || entry.partition_id == *partition) &&
         branch_passes(branch_scope, entry);
}

bool RecallFilter::narrows_by_place_and_one_tag() const {
  return tags_any.size() <= 1 && tags_none.empty() && object_types.empty() && !folder && !created_after &&
         !created_before;
}

bool RecallFilter::matches(const FilterEntry& entry) const {
  if (!scope_passes(scope, entry)) return false;
  if (!tags_any.empty()) {
    const bool any = std::any_of(entry.tags.begin(), entry.tags.end(),
                                 [&](const std::string& tag) { return contains(tags_any, tag); });
    if (!any) return false;
  }
  if (!tags_none.empty()) {
    for (const std::string& tag : entry.tags) {
      if (contains(tags_none, tag)) return false;
    }
  }
  if (partition && entry.partition_id != *partition) return false;
  if (!branch_passes(branch_scope, entry)) return false;
  if (folder) {
    if (!entry.source_uri || !folder_matches(*folder, *entry.source_uri)) return false;
  }
  if (!object_types.empty() && !object_type_passes(object_types, entry)) return false;
  if (created_after || created_before) {
    // A source date in the tags takes precedence over the creation time. The range is half-open:
    // with bounds 1000 and 2000, a date of 1000 passes and 2000 does not.
    const uint64_t date = source_date_from_tags(entry.tags).value_or(entry.created_ms);
    if (created_after && date < *created_after) return false;
    if (created_before && date >= *created_before) return false;
  }
  return true;
}

std::optional<RecallScope> parse_recall_scope(std::string_view text) {
  if (text == "all") return RecallScope{ScopeAll{}};
  if (text == "user") return RecallScope{ScopeUser{}};
  if (text == "connectors") return RecallScope{ScopeConnectors{}};
  constexpr std::string_view kPrefix = "connector:";
  if (text.substr(0, kPrefix.size()) == kPrefix) {
    // The id is the whole remainder, so "connector:a:b" gives "a:b".
    return RecallScope{ScopeConnector{std::string(text.substr(kPrefix.size()))}};
  }
  return std::nullopt;
}

bool folder_matches(std::string_view folder, std::string_view source_uri) {
  std::string trimmed = forward_slashes(folder);
  const size_t first = trimmed.find_first_not_of('/');
  if (first == std::string::npos) return true;
  const size_t last = trimmed.find_last_not_of('/');
  const std::string want = base::normalize_nfc(std::string_view(trimmed).substr(first, last - first + 1));
  if (want.empty()) return true;
  const std::string uri = base::normalize_nfc(forward_slashes(source_uri));
  if (uri == want) return true;
  // The slash after the prefix keeps the match on whole path parts: "docs/api" takes
  // "docs/api/x.md" but not "docs/apiary.md".
  return uri.size() > want.size() && uri.compare(0, want.size(), want) == 0 && uri[want.size()] == '/';
}

std::optional<std::string> object_type_from_tags(const std::vector<std::string>& tags) {
  constexpr std::string_view kPrefix = "objtype:";
  for (const std::string& tag : tags) {
    if (tag.compare(0, kPrefix.size(), kPrefix) == 0) return tag.substr(kPrefix.size());
  }
  return std::nullopt;
}

std::optional<uint64_t> source_date_from_tags(const std::vector<std::string>& tags) {
  constexpr std::string_view kPrefix = "src_date_ms:";
  for (const std::string& tag : tags) {
    if (tag.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    // Returning here even when parsing fails means a later date tag is not tried, and matches
    // falls back to created_ms.
    return base::parse_plus_decimal(std::string_view(tag).substr(kPrefix.size()));
  }
  return std::nullopt;
}

}  // namespace tq::engine
