// RecallFilter: what narrows a recall or a listing (kind of content, tags,
// partition, git branch, connector folder, object types, dates), and the
// test of one filter-index entry against it. Pure: it reads only the entry
// it is given, never a record, so that a filter costs no segment read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/object_key.h"
#include "engine/filter_entry.h"

namespace tq::engine {

// Which kind of content passes.
struct ScopeAll {
  bool operator==(const ScopeAll&) const = default;
};
struct ScopeUser {  // memories without a connector source
  bool operator==(const ScopeUser&) const = default;
};
struct ScopeConnectors {  // every connector chunk
  bool operator==(const ScopeConnectors&) const = default;
};
struct ScopeConnector {  // the chunks of one connector
  std::string connector_id;
  bool operator==(const ScopeConnector&) const = default;
};
using RecallScope = std::variant<ScopeAll, ScopeUser, ScopeConnectors, ScopeConnector>;

// Which git branch a chunk that carries one must be on.
struct BranchAll {
  bool operator==(const BranchAll&) const = default;
};
struct BranchCurrent {  // connector id -> the branch its repository is on now
  std::map<std::string, std::string> branches;
  bool operator==(const BranchCurrent&) const = default;
};
struct BranchNamed {
  std::string name;
  bool operator==(const BranchNamed&) const = default;
};
using BranchScope = std::variant<BranchAll, BranchCurrent, BranchNamed>;

struct RecallFilter {
  std::optional<uint64_t> created_after;   // Unix ms, inclusive
  std::optional<uint64_t> created_before;  // Unix ms, exclusive
  BranchScope branch_scope = BranchAll{};
  std::vector<std::string> tags_any;
  std::vector<std::string> tags_none;
  std::vector<std::string> object_types;  // compared as given
  std::optional<std::string> folder;
  RecallScope scope = ScopeAll{};
  std::optional<ObjectKey> partition;

  // True when nothing is narrowed; recall then takes its unfiltered path.
  bool is_empty() const;
  bool matches(const FilterEntry& entry) const;
  // The part of matches that looks only at where the entry lies: its
  // partition, its connector (scope) and its branch.
  bool matches_place(const FilterEntry& entry) const;
  // Whether matches asks no more than matches_place and, at most, one
  // wanted tag.
  bool narrows_by_place_and_one_tag() const;

  bool operator==(const RecallFilter&) const = default;
};

// The scope texts of the recall tool: "all", "user", "connectors" and
// "connector:<id>"; none for anything else.
std::optional<RecallScope> parse_recall_scope(std::string_view text);

// Whether a connector chunk's source lies in the folder: both sides with
// forward slashes, composed and lower-cased; the folder's own leading and
// trailing slashes do not count, and a folder of slashes alone takes all.
bool folder_matches(std::string_view folder, std::string_view source_uri);

// The text after "objtype:" of the first tag that begins with it.
std::optional<std::string> object_type_from_tags(const std::vector<std::string>& tags);
// The Unix milliseconds of the first "src_date_ms:" tag: an optional "+",
// then digits that fit 64 bits; none when that first tag is malformed.
std::optional<uint64_t> source_date_from_tags(const std::vector<std::string>& tags);

}  // namespace tq::engine
