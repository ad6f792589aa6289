// The records sealed into a project backup and their compact JSON forms,
// fields in a fixed order: a snapshot manifest with its file entries, and a
// project's entry in the account's backup index. Read by the system's strict
// JSON reader: unknown fields are skipped, a field given twice or of the
// wrong type or range is refused; which fields are required is said per
// record. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::studio {

struct ManifestFile {
  std::string path;  // project-relative, '/' between components
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
  int64_t mtime = 0;
  std::vector<std::string> blocks;  // block ids in file order

  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  uint32_t v = 1;
  std::string project_id;
  uint64_t snapshot = 0;
  std::string name;
  std::string slug;
  std::string kind;
  int64_t created = 0;
  std::string device;  // empty when the account gives none
  std::vector<ManifestFile> files;

  bool operator==(const Manifest&) const = default;
};

struct IndexEntry {
  std::string project_id;
  std::string name;
  std::string slug;
  std::string kind;
  uint64_t synced_version = 0;
  std::optional<uint64_t> published_version;
  int64_t trashed = 0;        // 0: not in the trash
  int64_t trash_changed = 0;  // 0: never changed

  bool operator==(const IndexEntry&) const = default;
};

std::string manifest_json(const Manifest& manifest);
// Every field of the manifest and of each file is required.
std::optional<Manifest> parse_manifest_json(std::string_view text);

std::string index_entry_json(const IndexEntry& entry);
// project_id, name, slug and kind are required; the numbers read as 0 and
// published_version as none when missing.
std::optional<IndexEntry> parse_index_entry_json(std::string_view text);

}  // namespace tq::studio
