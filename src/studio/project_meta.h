// The project record `.tavelquorn/project.json` (`Meta`): its JSON form
// (two-space indentation, keys in a fixed order, every key written), its
// reading (only name and slug required; a key given twice, a wrong type or
// trailing text make it unreadable) and its replacement, serialised within
// the process so the id of an existing record is never lost to a racing
// write. Writes go through project_files' descriptors, so neither the
// project folder nor `.tavelquorn` is followed when it is a link. Touches
// `<project>/.tavelquorn/project.json` only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tq::studio {

struct Meta {
  std::string name;
  std::string slug;
  std::string id;    // empty: no id yet
  std::string kind;  // empty or unknown counts as "site"
  uint64_t synced_version = 0;
  std::optional<uint64_t> published_version;
  std::vector<std::string> files;           // byte order
  std::map<std::string, std::string> base;  // path -> content fingerprint

  bool operator==(const Meta&) const = default;
};

std::string project_meta_json(const Meta& meta);
std::optional<Meta> parse_project_meta_json(std::string_view text);

// The record, or none when it is missing or unreadable for any reason.
std::optional<Meta> read_project_meta(const std::filesystem::path& project);

// Replaces project.json; an empty id keeps the stored record's id.
Status<std::string> write_project_meta(const std::filesystem::path& project, const Meta& meta);

// The record's id, given a new one (and written) when it has none; "this
// folder is not a Studio project" without a readable record.
Result<std::string, std::string> project_id_or_new(const std::filesystem::path& project);

}  // namespace tq::studio
